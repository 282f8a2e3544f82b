// The owner of the tests' precompiled header; it has no test of its own.
