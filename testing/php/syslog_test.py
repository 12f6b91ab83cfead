#!/usr/bin/env python3
"""The extension's verdict lines through syslog(3), as a syslog daemon receives them.

syslog(3) writes to the fixed socket /dev/log. PHP runs in a private mount namespace whose /dev
is a fresh tmpfs holding the few device nodes PHP opens and, as /dev/log, a datagram socket of
this test, so nothing of the machine's logging is used or changed. The test needs root (for the
mount namespace); without it, it reports that it was skipped (ctest: SKIP_RETURN_CODE 77).

    syslog_test.py --extension ZELT_SO --zelt-rules ZELT_RULES

Each case runs a script that makes one matching call and checks the datagrams: one line, its
priority (facility * 8 + severity: LOG_WARNING when blocked, LOG_NOTICE when flagged), the
ident "zelt" with the process id, and the verdict text; PHP's own error log (standard error
under the command line) does not carry the line.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

SKIP = 77

RULES = {
    "format": 1,
    "func_dict": {"file_get_contents": {"call_code": "f"}, "system": {"call_code": "s"}},
    "letter_map": {"f": "file_get_contents", "s": "system"},
    "rules": [{"rule_id": 10001, "rule_info": "shell command after a file read",
               "flow_pattern": {"regex": "s\\|(?:[a-z]\\|)*f\\|"}}],
    "groups": [{"group_id": 0, "group_name": "general", "group_default": 1,
                "members": [10001]}],
}

SCRIPT = """<?php
$config = file_get_contents(__FILE__);
system("true");
echo "done\\n";
"""

# (settings, facility number, severity, word)
CASES = [
    ({"zelt.action": "block", "zelt.log": "syslog"}, 1, 4, "blocked"),        # user, warning
    ({"zelt.action": "log", "zelt.log": "syslog",
      "zelt.syslog_facility": "local3"}, 19, 5, "flagged"),                   # local3, notice
    ({"zelt.action": "block", "zelt.log": "syslog",
      "zelt.syslog_facility": "daemon"}, 3, 4, "blocked"),                    # daemon, warning
]

# Runs inside the namespace: keeps the real /dev at SAVE, puts a tmpfs on /dev with the nodes
# PHP needs bound from SAVE, and the test's socket as /dev/log; then runs the command.
NAMESPACE_SETUP = r"""
set -e
save=$1; sock=$2; shift 2
mount --bind /dev "$save"
mount -t tmpfs -o mode=0755 zelt-test-dev /dev
for node in null zero random urandom; do
  : >"/dev/$node"
  mount --bind "$save/$node" "/dev/$node"
done
: >/dev/log
mount --bind "$sock" /dev/log
exec "$@"
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--extension", required=True)
    parser.add_argument("--zelt-rules", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: a private mount namespace needs root and unshare(1)")
        return SKIP

    failures = []
    with tempfile.TemporaryDirectory(prefix="zelt-syslog-") as tmp:
        source = os.path.join(tmp, "rules.json")
        with open(source, "w") as f:
            json.dump(RULES, f)
        subprocess.run([args.zelt_rules, "compile", source, "-o", os.path.join(tmp, "out")],
                       check=True, stdout=subprocess.DEVNULL)
        base = os.path.join(tmp, "base")
        subprocess.run([args.zelt_rules, "install", os.path.join(tmp, "out"), "--to", base],
                       check=True, stdout=subprocess.DEVNULL)
        script = os.path.join(tmp, "script.php")
        with open(script, "w") as f:
            f.write(SCRIPT)
        save = os.path.join(tmp, "dev")
        os.mkdir(save)
        sock_path = os.path.join(tmp, "log.sock")
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        receiver.bind(sock_path)
        receiver.settimeout(0.2)

        for settings, facility, severity, word in CASES:
            command = ["php", "-n", "-d", "extension=" + args.extension,
                       "-d", "zelt.opts_dir=" + base]
            for key, value in settings.items():
                command += ["-d", "%s=%s" % (key, value)]
            command.append(script)
            run = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                  NAMESPACE_SETUP, "sh", save, sock_path] + command,
                                 capture_output=True, text=True, timeout=60)
            datagrams = []
            while True:
                try:
                    datagrams.append(receiver.recv(65536).decode("utf-8", "replace"))
                except socket.timeout:
                    break
            case = "%s facility %d" % (word, facility)
            if run.returncode != 0 or "done" not in run.stdout:
                failures.append("%s: php exited %d: %s" % (case, run.returncode, run.stderr))
                continue
            if len(datagrams) != 1:
                failures.append("%s: %d datagrams, expected 1: %r" % (case, len(datagrams),
                                                                     datagrams))
                continue
            want = re.compile(r"^<%d>.*zelt\[\d+\]: zelt: %s system\(\) in %s:3: chain 10001, "
                              r"recognizer 4$" % (facility * 8 + severity, word,
                                                  re.escape(script)))
            if not want.match(datagrams[0]):
                failures.append("%s: datagram %r does not match %s" % (case, datagrams[0],
                                                                       want.pattern))
            if "zelt: %s" % word in run.stderr:
                failures.append("%s: the line also went to PHP's error log: %r" % (case,
                                                                                 run.stderr))
            print("%s: %s" % (case, datagrams[0]))
        receiver.close()

    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
