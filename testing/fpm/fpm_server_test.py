#!/usr/bin/env python3
"""The extension under a real FastCGI server: one php-fpm master, two pools, cgi-fcgi clients.

    fpm_server_test.py --zelt-rules PATH --extension PATH/zelt.so [--sources DIR]

Everything lives in one temporary directory, removed at the end (kept with --keep): the rule
sets, compiled and installed by zelt_rules; the scripts; the master's configuration (no php.ini
and no conf.d: -n, every setting given here); the pools' sockets and error logs.

The master loads site A's set at start-up (-d zelt.opts_dir); pool "a" (4 static workers,
zelt.action=block) serves site A, pool "b" (4 static workers, zelt.action=log) has
php_admin_value[zelt.opts_dir] on site B's set, so its workers load their own set at their first
request. The cases, in order:
  1. ordinary requests are served on both pools, with no verdict and no log line;
  2. a request whose calls match is blocked (pool a: the call returns false) or flagged (pool b)
     and logged in the documented form with its script, line, chain, recognizer, uri (the
     request's URI as the client sent it, query included) and client; a blocked call warns;
     each pool answers with its own set (legacy chain 10001 on a, combined chain 20002 on b);
  3. a second set is installed into site A with zelt_rules install while four client threads
     keep requests running: every worker of pool a answers with the new set (chain 10002)
     without a restart (same worker processes before and after), no worker goes back to the old
     set, no request fails, every blocked call is logged once, no worker keeps the old files
     mapped, and pool b keeps its own set;
  4. the memory of every worker (PSS from /proc/PID/smaps_rollup, and the mappings of the
     installed files from /proc/PID/smaps) is printed; each worker maps its set's files, and
     shares their pages with the other workers (PSS at most half the RSS). Site A's sets carry a
     large stored map (some megabytes) so that the sharing shows.
Anything a worker writes to its stderr (a sanitizer's report) reaches the master's log, where a
warning or error fails the run. The exit status is 0 when every check holds, 1 otherwise.
--extension none runs the server without the extension (for work on this harness: the checks
of the extension's behaviour then fail).
"""

import argparse
import collections
import grp
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CLIENT_ADDR = "192.0.2.7"
WORKERS = 4
SITE_A_DOMAINS = 200000
FAILURES = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          **kwargs)


# ---- the site: rule sets, scripts, server configuration -------------------------------------

# The probe's calls give the flow "r|b|", which each set's rule matches; the ordinary script
# makes the same calls in the other order ("b|r|"), which none matches. The probe's strrev call
# is on PROBE_LINE.
PROBE = """<?php
$decoded = base64_decode('YWJj');
$reversed = strrev($decoded);
$v = function_exists('zelt_last_verdict') ? zelt_last_verdict() : null;
$s = function_exists('zelt_status') ? zelt_status() : null;
printf("pid=%d t=%d chain=%d action=%s reversed=%s generation=%s END\\n", getmypid(),
       hrtime(true), $v['chain_id'] ?? 0, $v['action'] ?? '-', var_export($reversed, true),
       $s['generation'] ?? 'none');
"""
PROBE_LINE = 3

ORDINARY = """<?php
$reversed = strrev('abc');
$decoded = base64_decode('YWJj');
$v = function_exists('zelt_last_verdict') ? zelt_last_verdict() : null;
printf("pid=%d reversed=%s decoded=%s verdict=%s END\\n", getmypid(), $reversed, $decoded,
       $v === null ? 'none' : $v['chain_id']);
"""


class Site:
    """A temporary directory with the compiled sets, the installed bases and the scripts."""

    def __init__(self, root, zelt_rules, sources):
        self.root = root
        self.zelt_rules = zelt_rules
        self.docroot = os.path.join(root, "www")
        os.mkdir(self.docroot)
        self.compiled = {}
        for d in ("compiled", "sources"):
            os.mkdir(os.path.join(root, d))
        for name in ("site_a_first", "site_a_second", "site_b"):
            with open(os.path.join(sources, name + ".json")) as f:
                source = json.load(f)
            if name.startswith("site_a"):
                # A large stored map makes site A's database some megabytes, so that what the
                # workers share of its mapping shows in their PSS.
                source["domain_map"] = [f"host{i}.example" for i in range(SITE_A_DOMAINS)]
            path = os.path.join(root, "sources", name + ".json")
            with open(path, "w") as f:
                json.dump(source, f)
            out = os.path.join(root, "compiled", name)
            r = run([zelt_rules, "compile", path, "-o", out])
            if r.returncode != 0:
                raise RuntimeError(f"zelt_rules compile {name}: {r.stderr.strip()}")
            self.compiled[name] = out
        self.base_a = os.path.join(root, "base-a")
        self.base_b = os.path.join(root, "base-b")
        self.install("site_a_first", self.base_a)
        self.install("site_b", self.base_b)
        for name, text in (("probe.php", PROBE), ("ordinary.php", ORDINARY)):
            with open(os.path.join(self.docroot, name), "w") as f:
                f.write(text)

    def install(self, name, base):
        r = run([self.zelt_rules, "install", self.compiled[name], "--to", base])
        if r.returncode != 0:
            raise RuntimeError(f"zelt_rules install {name}: {r.stderr.strip()}")

    def script(self, name):
        return os.path.join(self.docroot, name)


POOL = """
[{name}]
user = {user}
group = {group}
listen = {socket}
pm = static
pm.max_children = {workers}
clear_env = yes
; What a worker writes to its stderr (a sanitizer's report) lands in the master's log, where
; any warning fails the test.
catch_workers_output = yes
php_admin_flag[log_errors] = on
php_admin_flag[display_errors] = off
php_admin_value[error_log] = {error_log}
php_admin_value[zelt.opts_dir] = {opts_dir}
php_admin_value[zelt.action] = {action}
"""


class Server:
    """One php-fpm master in the foreground with pools "a" and "b"."""

    def __init__(self, php_fpm, extension, site):
        self.root = site.root
        self.sockets = {"a": os.path.join(self.root, "a.sock"), "b": os.path.join(self.root, "b.sock")}
        self.error_logs = {"a": os.path.join(self.root, "php-a.log"),
                           "b": os.path.join(self.root, "php-b.log")}
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        conf = os.path.join(self.root, "php-fpm.conf")
        with open(conf, "w") as f:
            f.write("[global]\n")
            f.write(f"pid = {os.path.join(self.root, 'php-fpm.pid')}\n")
            f.write(f"error_log = {os.path.join(self.root, 'php-fpm.log')}\n")
            f.write("daemonize = no\n")
            for name, opts_dir, action in (("a", site.base_a, "block"), ("b", site.base_b, "log")):
                f.write(POOL.format(name=name, user=user, group=group, socket=self.sockets[name],
                                    workers=WORKERS, error_log=self.error_logs[name],
                                    opts_dir=opts_dir, action=action))
        args = [php_fpm, "-n", "-F", "-y", conf, "-d", f"zelt.opts_dir={site.base_a}"]
        if extension != "none":  # "none": the server alone, for work on this harness
            args[2:2] = ["-d", f"extension={extension}"]
        if os.getuid() == 0:
            args.append("-R")  # the pools run as the current user, here root
        self.output = open(os.path.join(self.root, "php-fpm.out"), "w")
        # Nothing else of the environment: no PHP_INI_SCAN_DIR, no NOTIFY_SOCKET. In a sanitizer
        # build, ZELT_PRELOAD names the runtimes the uninstrumented PHP must load first.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if os.environ.get("ZELT_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["ZELT_PRELOAD"]
        self.master = subprocess.Popen(args, stdout=self.output, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.master.poll() is not None:
                raise RuntimeError(f"php-fpm exited with status {self.master.returncode}: "
                                   + self.read("php-fpm.out") + self.read("php-fpm.log"))
            if all(os.path.exists(s) for s in self.sockets.values()) and \
                    len(self.workers("a")) == WORKERS and len(self.workers("b")) == WORKERS:
                return
            time.sleep(0.05)
        raise RuntimeError("php-fpm did not start its pools within 20 s")

    def read(self, name):
        try:
            with open(os.path.join(self.root, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def workers(self, pool):
        """The process ids of the pool's workers, from the master's children."""
        pids = []
        try:
            with open(f"/proc/{self.master.pid}/task/{self.master.pid}/children") as f:
                children = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []
        for pid in children:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    title = f.read().replace(b"\0", b" ").decode(errors="replace")
            except FileNotFoundError:
                continue
            if re.search(rf"pool {pool}\b", title):
                pids.append(pid)
        return sorted(pids)

    def log(self, pool):
        try:
            with open(self.error_logs[pool], errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.master.poll() is None:
            self.master.send_signal(signal.SIGQUIT)  # graceful: workers finish their requests
            try:
                self.master.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.master.kill()
                self.master.wait()
        self.output.close()


# ---- requests -------------------------------------------------------------------------------

Response = collections.namedtuple("Response", "ok status body error")


def request(cgi_fcgi, socket, script, uri):
    """One GET request with cgi-fcgi; ok when it exits 0 with a 200 response ending in END."""
    path, _, query = uri.partition("?")
    env = {
        "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1", "REQUEST_METHOD": "GET",
        "SCRIPT_FILENAME": script, "SCRIPT_NAME": path, "REQUEST_URI": uri,
        "QUERY_STRING": query, "DOCUMENT_URI": path, "SERVER_NAME": "site.test",
        "SERVER_PORT": "80", "REMOTE_ADDR": CLIENT_ADDR, "REMOTE_PORT": "40000",
    }
    try:
        r = subprocess.run([cgi_fcgi, "-bind", "-connect", socket], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
    except subprocess.TimeoutExpired:
        return Response(False, None, "", "timed out")
    out = r.stdout.decode(errors="replace")
    head, sep, body = out.partition("\r\n\r\n")
    if not sep:
        head, sep, body = out.partition("\n\n")
    status = 200
    m = re.search(r"^Status:\s*(\d+)", head, re.M)
    if m:
        status = int(m.group(1))
    ok = r.returncode == 0 and status == 200 and body.rstrip().endswith("END")
    error = "" if ok else f"exit {r.returncode}, status {status}, stderr {r.stderr!r}, out {out!r}"
    return Response(ok, status, body, error)


def fields(body):
    return dict(kv.split("=", 1) for kv in body.split() if "=" in kv)


LOG_LINE = re.compile(r"zelt: (flagged|blocked) (\S+)\(\) in (\S+):(\d+): chain (-?\d+), "
                      r"recognizer (\d+), uri (\S+), client (\S+)")


def log_lines(text, uri=None):
    return [m for m in LOG_LINE.finditer(text) if uri is None or m.group(7) == uri]


# ---- the cases ------------------------------------------------------------------------------

def ordinary_requests(opts, site, server):
    for pool in ("a", "b"):
        wrong = []
        for i in range(2 * WORKERS):
            uri = f"/ordinary.php?pool={pool}&n={i}"
            r = request(opts.cgi_fcgi, server.sockets[pool], site.script("ordinary.php"), uri)
            f = fields(r.body)
            if not r.ok or f.get("reversed") != "cba" or f.get("verdict") != "none":
                wrong.append(r.error or r.body.strip())
        check(not wrong, f"pool {pool}: {2 * WORKERS} ordinary requests served, their calls made, "
              f"no verdict {wrong[:2]}")
        lines = [m.group(0) for m in log_lines(server.log(pool))
                 if m.group(3) == site.script("ordinary.php")]
        check(not lines, f"pool {pool}: no log line for the ordinary requests {lines[:2]}")


def matching_requests(opts, site, server):
    expected = {"a": ("blocked", "false", "10001", "legacy", "block"),
                "b": ("flagged", "'cba'", "20002", "combined", "log")}
    for pool, (word, reversed_value, chain, generation, action) in expected.items():
        uri = f"/probe.php?case=match&pool={pool}"
        r = request(opts.cgi_fcgi, server.sockets[pool], site.script("probe.php"), uri)
        if not check(r.ok, f"pool {pool}: matching request served"):
            print(r.error)
            continue
        f = fields(r.body)
        check(f.get("reversed") == reversed_value,
              f"pool {pool}: the matching call {word} (strrev returned {f.get('reversed')})")
        check(f.get("chain") == chain and f.get("action") == action,
              f"pool {pool}: verdict of the pool's own set, chain {chain}, action {action} "
              f"({r.body.strip()})")
        check(f.get("generation") == generation, f"pool {pool}: {generation} set loaded")
        if word == "blocked":
            warning = re.compile(rf"PHP Warning:\s+strrev\(\): .* in "
                                 rf"{re.escape(site.script('probe.php'))} on line {PROBE_LINE}$", re.M)
            check(warning.search(server.log(pool)) is not None,
                  f"pool {pool}: the blocked call raised a warning at the call")
        lines = log_lines(server.log(pool), uri)
        others = sorted({m.group(7) for m in log_lines(server.log(pool)) if m.group(7) != uri})
        if check(len(lines) == 1, f"pool {pool}: one log line with uri {uri} ({len(lines)}; "
                 f"other uris logged: {others})"):
            m = lines[0]
            want = (word, "strrev", site.script("probe.php"), str(PROBE_LINE), chain, "4", uri,
                    CLIENT_ADDR)
            check(m.groups() == want, f"pool {pool}: log line {m.group(0)!r} has {want}")


class Load:
    """Client threads sending probe requests to one pool until stopped."""

    def __init__(self, opts, site, server, pool, threads):
        self.opts, self.site, self.server, self.pool = opts, site, server, pool
        self.lock = threading.Lock()
        self.results = []  # (pid, worker time, chain) of each served request
        self.failures = []
        self.count = 0
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(k,)) for k in range(threads)]
        for t in self.threads:
            t.start()

    def client(self, k):
        n = 0
        while not self.stopping.is_set():
            uri = f"/probe.php?case=load&client={k}&n={n}"
            n += 1
            r = request(self.opts.cgi_fcgi, self.server.sockets[self.pool],
                        self.site.script("probe.php"), uri)
            with self.lock:
                self.count += 1
                if r.ok:
                    f = fields(r.body)
                    self.results.append((int(f["pid"]), int(f["t"]), f["chain"]))
                else:
                    self.failures.append(r.error)

    def chains_by_worker(self):
        with self.lock:
            by_worker = collections.defaultdict(list)
            for pid, t, chain in self.results:
                by_worker[pid].append((t, chain))
        return {pid: [c for _, c in sorted(v)] for pid, v in by_worker.items()}

    def wait_until(self, condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition(self.chains_by_worker()):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()


def install_under_load(opts, site, server):
    workers_before = server.workers("a")
    logged_before = len(log_lines(server.log("a")))
    load = Load(opts, site, server, "a", threads=4)
    try:
        # Every worker has answered with the first set before the install.
        all_first = load.wait_until(
            lambda w: all(w.get(p, []).count("10001") >= 20 for p in workers_before), 60)
        check(all_first, f"pool a: all {WORKERS} workers answered with the first set")
        install_started = load.count
        site.install("site_a_second", site.base_a)
        installed_at = load.count
        # Then every worker answers with the second set, several times.
        all_second = load.wait_until(
            lambda w: all(w.get(p, []).count("10002") >= 20 for p in workers_before), 60)
    finally:
        load.stop()
    by_worker = load.chains_by_worker()
    print(f"      load on pool a: {load.count} requests by 4 client threads, "
          f"{len(load.failures)} failed; zelt_rules install ran from request {install_started} "
          f"to request {installed_at}")
    for pid in sorted(by_worker):
        chains = by_worker[pid]
        first_new = chains.index("10002") if "10002" in chains else len(chains)
        print(f"      worker {pid}: {len(chains)} requests, {first_new} with the first set, "
              f"then {chains[first_new:].count('10002')} with the second")
    check(all_second, "pool a: every worker answers with the second set, without a restart")
    check(not load.failures, f"pool a: no request failed during the install "
          f"({len(load.failures)} of {load.count}) {load.failures[:3]}")
    check(set(by_worker) == set(workers_before), f"pool a: the requests were served by the "
          f"workers that ran before the install {sorted(by_worker)} {workers_before}")
    check(server.workers("a") == workers_before, "pool a: the same workers run after the install")
    went_back = [pid for pid, chains in by_worker.items()
                 if "10002" in chains and "10001" in chains[chains.index("10002"):]]
    check(not went_back, f"pool a: no worker answered with the first set after the second "
          f"{went_back}")
    served = sum(len(c) for c in by_worker.values())
    # Counted without the uri, so that this check stands apart from the uri's form.
    blocked = log_lines(server.log("a"))[logged_before:]
    check(len(blocked) == served and all(m.group(1) == "blocked" for m in blocked),
          f"pool a: one 'blocked' log line per served request ({len(blocked)} lines, "
          f"{served} served)")
    by_chain = collections.Counter(m.group(5) for m in blocked)
    check(by_chain["10001"] + by_chain["10002"] == len(blocked),
          f"pool a: logged chains {dict(by_chain)}")
    # Pool b kept its own set.
    r = request(opts.cgi_fcgi, server.sockets["b"], site.script("probe.php"),
                "/probe.php?case=after-install&pool=b")
    check(r.ok and fields(r.body).get("chain") == "20002",
          f"pool b: still answers with its own set after site A's install ({r.body.strip()})")
    return workers_before


def mappings(pid, directory):
    """The mappings of files under directory in /proc/PID/smaps: (path, deleted, kib fields)."""
    found = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = line.split(None, 5)[5].strip() if len(head) >= 6 else ""
                current = None
                if path.startswith(directory + "/"):
                    deleted = path.endswith(" (deleted)")
                    current = {"path": path.removesuffix(" (deleted)"), "deleted": deleted}
                    found.append(current)
            elif current is not None and len(head) == 3 and head[2] == "kB":
                current[head[0].rstrip(":")] = int(head[1])
    return found


def rollup(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            head = line.split()
            if len(head) == 3 and head[2] == "kB":
                values[head[0].rstrip(":")] = int(head[1])
    return values


def memory(site, server):
    print("      memory per worker (kB): PSS, RSS of the whole process; then each mapping of "
          "the installed set (RSS, PSS, private dirty)")
    for pool, base in (("a", site.base_a), ("b", site.base_b)):
        for pid in server.workers(pool):
            total = rollup(pid)
            maps = mappings(pid, base)
            text = ", ".join(f"{os.path.relpath(m['path'], base)}{' (deleted)' if m['deleted'] else ''}"
                             f" {m.get('Rss', 0)}/{m.get('Pss', 0)}/{m.get('Private_Dirty', 0)}"
                             for m in maps)
            print(f"      pool {pool} worker {pid}: PSS {total.get('Pss', 0)} RSS "
                  f"{total.get('Rss', 0)}; {text or 'no mapping of the set'}")
            check(not any(m["deleted"] for m in maps),
                  f"pool {pool} worker {pid}: no file of a replaced set still mapped")
            if check(maps, f"pool {pool} worker {pid}: the set's files are mapped"):
                rss = sum(m.get("Rss", 0) for m in maps)
                pss = sum(m.get("Pss", 0) for m in maps)
                check(rss > 0 and 2 * pss <= rss, f"pool {pool} worker {pid}: the mapped set is "
                      f"shared with other processes (PSS {pss} kB of RSS {rss} kB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--zelt-rules", required=True)
    parser.add_argument("--extension", required=True, help="the zelt.so to load")
    parser.add_argument("--sources", default=here, help="the directory of the rule sources")
    parser.add_argument("--php-fpm", default="/usr/sbin/php-fpm8.2")
    parser.add_argument("--cgi-fcgi", default="/usr/bin/cgi-fcgi")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    opts = parser.parse_args()
    for path in (opts.zelt_rules, opts.extension, opts.php_fpm, opts.cgi_fcgi):
        if not os.path.exists(path) and path != "none":
            print(f"FAIL  {path} does not exist")
            return 1

    root = tempfile.mkdtemp(prefix="zelt-fpm-")
    server = None
    try:
        site = Site(root, opts.zelt_rules, opts.sources)
        server = Server(opts.php_fpm, opts.extension, site)
        ordinary_requests(opts, site, server)
        matching_requests(opts, site, server)
        install_under_load(opts, site, server)
        memory(site, server)
    except RuntimeError as e:
        check(False, str(e))
    finally:
        if server is not None:
            server.stop()
            fpm_log = server.read("php-fpm.log")
            check("WARNING" not in fpm_log and "ERROR" not in fpm_log,
                  "the master logged no warning or error")
            if FAILURES:
                print("---- php-fpm.log\n" + fpm_log[-3000:])
                print("---- php-fpm.out\n" + server.read("php-fpm.out")[-3000:])
                for pool in ("a", "b"):
                    print(f"---- php-{pool}.log (end)\n" + server.log(pool)[-3000:])
        if opts.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    print(f"{len(FAILURES)} checks failed" if FAILURES else "all checks passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
