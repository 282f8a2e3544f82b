"""What the Python suites share: a simulated instrument in a process of its own, and one HTTP
request whose answer is taken whatever its status."""
import json
import subprocess
import urllib.error
import urllib.request


class Sim:
    """kelvo-sim on a pseudo-terminal; path is the device it printed."""

    def __init__(self, program, *args):
        self.proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.path = self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def request(url, method="GET", body=None, headers=None, timeout=10):
    """(status, body text), for an error status as for success."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
