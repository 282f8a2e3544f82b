/* The least a program can cost to start: static, and it does nothing. */
int main(void) { return 0; }
