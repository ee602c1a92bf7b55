#!/usr/bin/env python3
"""Requests per second of chatrelay's GET /v1/status against nginx.

Starts, in the same run:

  chatrelay  (build/bin/chatrelay) on a fresh data directory, on loopback;
             with --bin given more than once, one of each (for example a
             build before and after a change, named with --name)
  nginx      one worker process, serving a static JSON file of exactly the
             size of chatrelay's status answer

and drives them with the same wrk settings (loopback, keep-alive), in
rounds whose order turns from round to round. Each round prints, for every
chatrelay, two figures side by side with nginx's:

  throughput          requests per second, with a load generator that is not
                      the bottleneck: wrk's own CPU time is measured (its
                      rusage as a child, and its threads' time waiting for
                      a CPU from their schedstat) and printed with every
                      round, and with --threads auto (the default) the bench
                      first raises wrk's threads, two at a time, until
                      wrk's threads are busy (on a CPU or waiting for one)
                      less than --wrk-busy of the time against every server;
  requests per CPU-s  the requests served over the server's own CPU time in
                      the round (utime + stime from /proc/<pid>/stat; for
                      nginx the master and its worker).

then the best, the median and the worst of each with their ratios to nginx,
and the median CPU time per request. It also
prints chatrelay's resident memory (VmRSS) idle after start-up and after the
load (at least 100,000 requests; wrk's count is printed).

By default the gateway is linked first: the fake chat service (the test
program build/chatlane/testsupport/fakechat) is started, chatrelay is pointed
at it with the test-only settings, POST /v1/pair starts a QR pairing, the
fake phone scans the code from GET /v1/status, and the bench waits until the
status says linked and connected. The idle figure is then taken with the
client logged in and its keepalive running. --unlinked skips all that.
Run from the repository's root after scripts/build:

  bench/chatrelay/status_bench.py [--rounds 3] [--seconds 5] [--connections 64] [--threads auto] [--unlinked]
                                  [--bin BEFORE/bin/chatrelay --name before --bin build/bin/chatrelay --name after]
                                  [--instructions 3]

With --instructions SECONDS it then counts, for every server, the
instructions it runs per request in user space, which the machine's load
does not change: each chatrelay (linked as above) and nginx's worker run
under valgrind's callgrind, its counters are zeroed once it answers, wrk
(one thread, 8 connections) drives it for SECONDS, and the instructions
counted until then are divided by the requests wrk saw answered.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def memory(pid):
    # Resident in all, and the part that is the process's own (anonymous:
    # heap, stacks, data); the rest are pages of the program's and the
    # libraries' files, shared and clean.
    return f"{rss_kib(pid) / 1024:.1f} MiB (anonymous {rss_kib(pid, 'RssAnon') / 1024:.1f} MiB)"


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    # utime + stime of the process (all its threads), and of its children
    # still running (nginx's worker under its master).
    def own(p):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            return 0.0
    total = own(pid)
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            total += sum(own(int(c)) for c in f.read().split())
    except OSError:
        pass
    return total


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def sched(pid, seen):
    # Per thread of `pid`: nanoseconds on a CPU and waiting for one
    # (/proc/<pid>/task/<tid>/schedstat), the last figures kept in `seen`.
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                on_cpu, waiting = f.read().split()[:2]
            seen[tid] = (int(on_cpu), int(waiting))
        except (OSError, ValueError):
            pass


class Run:
    """One wrk run: its rate and count, wrk's CPU time (and its time waiting
    for a CPU) and the server's CPU time."""

    def __init__(self, rps, total, wrk_cpu, wrk_wait, server_cpu, threads, seconds):
        self.rps, self.total, self.wrk_cpu, self.wrk_wait, self.server_cpu = rps, total, wrk_cpu, wrk_wait, server_cpu
        self.threads, self.seconds = threads, seconds

    def per_cpu(self):
        return self.total / self.server_cpu if self.server_cpu > 0 else float("nan")

    def wrk_busy(self):
        # The share of its threads' time that wrk was on a CPU or waiting
        # for one (on a loaded machine a thread that wants to run may not).
        return (self.wrk_cpu + self.wrk_wait) / (self.threads * self.seconds)

    def wrk_text(self):
        return f"wrk {self.wrk_cpu:.2f} CPU-s + {self.wrk_wait:.2f} s waiting for a CPU ({100 * self.wrk_busy():.0f}% busy)"


def wrk(url, pid, args, threads, seconds, headers=()):
    cmd = ["wrk", "-t", str(threads), "-c", str(max(args.connections, threads)), "-d", f"{seconds}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    cpu0, child0 = cpu_seconds(pid), children_cpu()
    proc = subprocess.Popen(cmd + [url], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = {}
    while proc.poll() is None:
        sched(proc.pid, seen)
        time.sleep(0.1)
    out = proc.stdout.read()
    cpu1, child1 = cpu_seconds(pid), children_cpu()
    # The threads' last figures miss at most their last tenth of a second;
    # the rusage counts all of wrk's CPU time.
    wrk_wait = sum(w for _, w in seen.values()) / 1e9
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    took = re.search(r"requests in ([\d.]+)(ms|s|m)", out)
    wall = float(took.group(1)) * {"ms": 0.001, "s": 1, "m": 60}[took.group(2)] if took else seconds
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if non2xx or errors:
        sys.exit(f"wrk saw failures against {url}:\n{out}")
    return Run(rps, total, child1 - child0, wrk_wait, cpu1 - cpu0, threads, wall)


def pick_threads(targets, args):
    # Raises wrk's threads until it is not the bottleneck against any of
    # the servers (its threads busy less than --wrk-busy of the time).
    threads = 2
    while True:
        busiest = None
        for name, url, pid, headers in targets:
            r = wrk(url, pid, args, threads, args.calibrate_seconds, headers)
            print(f"  wrk -t{threads} against {name}: {r.rps:10.0f} req/s, {r.wrk_text()}")
            if busiest is None or r.wrk_busy() > busiest:
                busiest = r.wrk_busy()
        if busiest < args.wrk_busy or threads + 2 > args.max_threads:
            return threads
        threads += 2


def wait_for(url, headers):
    # Loopback only: no proxy from the environment.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.time() + 20
    last = None
    while time.time() < deadline:
        try:
            req = urllib.request.Request(url, headers=headers)
            with opener.open(req, timeout=2) as r:
                return r.read()
        except OSError as e:
            last = e
            time.sleep(0.05)
    sys.exit(f"{url} did not answer: {last}")


def call(url, token, method="GET"):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    req = urllib.request.Request(url, method=method, headers={"Authorization": "Bearer " + token},
                                 data=b"" if method == "POST" else None)
    with opener.open(req, timeout=10) as r:
        return json.loads(r.read())


def status_until(url, token, want, what):
    deadline = time.time() + 60
    while time.time() < deadline:
        st = call(url + "/v1/status", token)
        if want(st):
            return st
        time.sleep(0.05)
    sys.exit(f"chatrelay never reached: {what} (last status {st})")


def link(url, token, fake):
    call(url + "/v1/pair", token, "POST")
    st = status_until(url, token, lambda s: "qr" in s, "a QR code")
    fake.stdin.write((st["qr"] + "\n").encode())
    fake.stdin.flush()
    answer = json.loads(fake.stdout.readline())
    if "linked" not in answer:
        sys.exit(f"the fake phone could not link: {answer}")
    return status_until(url, token, lambda s: s.get("linked") and s.get("connected"), "linked and connected")


def start_relay(binary, fakechat, tmp, name, token, unlinked, procs, wrap=()):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VELMO_WHATSAPP_TOKEN": token}
    # valgrind names its control pipes by these, as callgrind_control does.
    env.update({k: os.environ[k] for k in ("USER", "LOGNAME", "HOST") if wrap and k in os.environ})
    fake = None
    if not unlinked:
        fake = subprocess.Popen([fakechat], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(fake)
        service = json.loads(fake.stdout.readline())
        env["VELMO_WHATSAPP_TEST_ENDPOINT"] = service["url"]
        env["VELMO_WHATSAPP_TEST_ROOT_KEY"] = service["root_key"]
    relay = subprocess.Popen(list(wrap) + [binary, "-data", os.path.join(tmp, "data-" + name)], env=env,
                             stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    procs.append(relay)
    url = json.loads(relay.stdout.readline())["url"]
    auth = {"Authorization": "Bearer " + token}
    wait_for(url + "/v1/status", auth)
    state = "unlinked"
    if fake is not None:
        st = link(url, token, fake)
        state = f"linked as {st['jid']}, connected"
    return relay, url, state, wait_for(url + "/v1/status", auth)


def callgrind(out):
    return ["valgrind", "--tool=callgrind", "--trace-children=yes", f"--callgrind-out-file={out}.%p",
            "--dump-instr=no", "--compress-strings=no"]


def counted(out_prefix, pid):
    # The instructions of the dump callgrind wrote for `pid` on request.
    total = 0
    d, base = os.path.split(out_prefix)
    for f in os.listdir(d):
        if f.startswith(f"{base}.{pid}."):
            with open(os.path.join(d, f)) as fh:
                for line in fh:
                    m = re.match(r"(?:summary|totals): (\d+)", line)
                    if m:
                        total = max(total, int(m.group(1)))
    return total


def quiet(pid, limit=90):
    # Waits until the process has used less than 2% of a CPU over a second
    # (a gateway just linked first uploads its prekeys).
    deadline = time.time() + limit
    last = cpu_seconds(pid)
    while time.time() < deadline:
        time.sleep(1)
        now = cpu_seconds(pid)
        if now - last < 0.02:
            return
        last = now
    sys.exit(f"process {pid} never went quiet")


def instructions_per_request(url, pid, out_prefix, seconds, headers):
    quiet(pid)
    subprocess.run(["callgrind_control", "-z", str(pid)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    cmd = ["wrk", "-t1", "-c8", "-d", f"{seconds}s"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    total = int(re.search(r"(\d+) requests in", out).group(1))
    if re.search(r"Non-2xx or 3xx responses|Socket errors", out):
        sys.exit(f"wrk saw failures against {url}:\n{out}")
    subprocess.run(["callgrind_control", "--dump=load", str(pid)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return counted(out_prefix, pid) / max(total, 1), total


def count_instructions(args, bins, names, fakechat, tmp, token, nginx_argv, nginx_url):
    dumps = args.callgrind_dir or tmp
    os.makedirs(dumps, exist_ok=True)
    print(f"instructions per request in user space (callgrind; wrk -t1 -c8 -d{args.instructions}s):")
    procs = []
    try:
        nginx_out = os.path.join(dumps, "cg-nginx")
        master = subprocess.Popen(callgrind(nginx_out) + nginx_argv, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        procs.append(master)
        wait_for(nginx_url + "/v1/status", {})
        with open(f"/proc/{master.pid}/task/{master.pid}/children") as f:
            worker = int(f.read().split()[0])
        figures = {}
        per, n = instructions_per_request(nginx_url + "/v1/status", worker, nginx_out, args.instructions, [])
        figures["nginx"] = per
        print(f"  nginx {per:10.0f} instructions/request ({n} requests)")
        auth = ["Authorization: Bearer " + token]
        for binary, name in zip(bins, names):
            out = os.path.join(dumps, "cg-" + name)
            relay, url, state, _ = start_relay(binary, fakechat, tmp, "cg-" + name, token, args.unlinked, procs,
                                               callgrind(out))
            per, n = instructions_per_request(url + "/v1/status", relay.pid, out, args.instructions, auth)
            print(f"  {name} {per:10.0f} instructions/request ({n} requests, {state}), "
                  f"ratio to nginx {per / figures['nginx']:.2f}")
    finally:
        stop(procs)


def stop(procs):
    for p in procs:
        if p.poll() is None:
            if p.stdin is not None:
                p.stdin.close()  # the fake service ends with its input
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3, help="0: only the instruction counts")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", default="auto", help="wrk's threads, or auto")
    ap.add_argument("--max-threads", type=int, default=os.cpu_count() or 8)
    ap.add_argument("--wrk-busy", type=float, default=0.8,
                    help="with --threads auto: the share of its threads' time above which wrk counts as saturated")
    ap.add_argument("--calibrate-seconds", type=int, default=2)
    build = os.environ.get("VELMO_BUILD_DIR", "build")
    ap.add_argument("--bin", action="append", help="a chatrelay program (more than once: one of each)")
    ap.add_argument("--name", action="append", help="the name of each --bin, in order")
    ap.add_argument("--fakechat", default=os.path.join(build, "chatlane", "testsupport", "fakechat"))
    ap.add_argument("--unlinked", action="store_true", help="measure the unlinked gateway")
    ap.add_argument("--instructions", type=int, default=0, metavar="SECONDS",
                    help="then count instructions per request under callgrind, SECONDS of load each")
    ap.add_argument("--callgrind-dir", help="with --instructions: keep callgrind's files there (for callgrind_annotate)")
    args = ap.parse_args()
    bins = args.bin or [os.path.join(build, "bin", "chatrelay")]
    names = args.name or []
    if len(bins) == 1 and not names:
        names = ["chatrelay"]
    names += [f"chatrelay-{i + 1}" for i in range(len(names), len(bins))]
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/nginx"):
            sys.exit(f"{tool} is missing: scripts/install-deps installs it")

    tmp = tempfile.mkdtemp(prefix="chatrelay-bench-")
    token = os.urandom(18).hex()
    procs = []
    try:
        relays = []
        for binary, name in zip(bins, names):
            relay, url, state, body = start_relay(binary, args.fakechat, tmp, name, token, args.unlinked, procs)
            relays.append((name, relay, url, state, body))
        # nginx serves the first one's answer; the others differ at most
        # by the digits of their fake accounts' numbers.
        body = relays[0][4]

        site = os.path.join(tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "status.json"), "wb") as f:
            f.write(body)
        # nginx's worker may run as another user: the file must be readable.
        os.chmod(tmp, 0o755)
        os.chmod(site, 0o755)
        os.chmod(os.path.join(site, "status.json"), 0o644)
        port = free_port()
        text = f"""
{{user}}
worker_processes 1;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location = /v1/status {{ alias {site}/status.json; }}
  }}
}}
"""
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(text.replace("{user}", ""))
        # Under callgrind the worker keeps the master's user, so that
        # callgrind_control can reach it.
        cg_conf = os.path.join(tmp, "nginx-callgrind.conf")
        with open(cg_conf, "w") as f:
            f.write(text.replace("{user}", "user root;" if os.geteuid() == 0 else ""))
        nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
        nginx_argv = [nginx_bin, "-c", conf, "-p", tmp]
        nginx = subprocess.Popen(nginx_argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        nginx_url = f"http://127.0.0.1:{port}"
        peer_body = wait_for(nginx_url + "/v1/status", {})
        assert len(peer_body) == len(body), (len(peer_body), len(body))

        time.sleep(0.5)
        auth = ["Authorization: Bearer " + token]
        targets = [("nginx", nginx_url + "/v1/status", nginx.pid, [])]
        targets += [(name, url + "/v1/status", relay.pid, auth) for name, relay, url, _, _ in relays]
        idle = {name: memory(relay.pid) for name, relay, _, _, _ in relays}
        if args.rounds > 0:
            if args.threads == "auto":
                print(f"wrk's threads: raised until wrk is busy (on a CPU or waiting for one) less than "
                      f"{100 * args.wrk_busy:.0f}% of its threads' time")
                threads = pick_threads(targets, args)
            else:
                threads = int(args.threads)
            sizes = ", ".join(f"{name} {len(b)}" for name, _, _, _, b in relays)
            print(f"status answer: {len(body)} bytes ({sizes}); wrk -t{threads} -c{max(args.connections, threads)} "
                  f"-d{args.seconds}s")
            for name, relay, _, state, _ in relays:
                print(f"{name} resident idle ({state}): {idle[name]}")
            runs = {name: [] for name, _, _, _ in targets}
            served = {name: 0 for name, _, _, _, _ in relays}
            for r in range(args.rounds):
                order = targets if r % 2 == 0 else targets[::-1]
                got = {}
                for name, url, pid, headers in order:
                    got[name] = wrk(url, pid, args, threads, args.seconds, headers)
                    runs[name].append(got[name])
                    if name in served:
                        served[name] += got[name].total
                n = got["nginx"]
                for name, _, _, _, _ in relays:
                    c = got[name]
                    print(f"round {r + 1}: {name} {c.rps:10.0f} req/s   nginx {n.rps:10.0f} req/s   "
                          f"ratio {c.rps / n.rps:.2f}")
                    print(f"round {r + 1} per CPU-second: {name} {c.per_cpu():10.0f} req/CPU-s ({c.server_cpu:.2f} CPU-s)   "
                          f"nginx {n.per_cpu():10.0f} req/CPU-s ({n.server_cpu:.2f} CPU-s)   "
                          f"ratio {c.per_cpu() / n.per_cpu():.2f}")
                for name, _, _, _ in targets:
                    print(f"round {r + 1} wrk against {name}: {got[name].wrk_text()}")
            for name, relay, url, _, _ in relays:
                while served[name] < 100000:
                    served[name] += wrk(url + "/v1/status", relay.pid, args, threads, args.seconds, auth).total
            n_rps = [x.rps for x in runs["nginx"]]
            n_cpu = [x.per_cpu() for x in runs["nginx"]]
            for name, relay, _, state, _ in relays:
                c_rps = [x.rps for x in runs[name]]
                c_cpu = [x.per_cpu() for x in runs[name]]
                print(f"best:   {name} {max(c_rps):10.0f}   nginx {max(n_rps):10.0f}   "
                      f"ratio {max(c_rps) / max(n_rps):.2f}")
                print(f"median: {name} {statistics.median(c_rps):10.0f}   nginx {statistics.median(n_rps):10.0f}   "
                      f"ratio {statistics.median(c_rps) / statistics.median(n_rps):.2f}")
                print(f"per CPU-second, best:   {name} {max(c_cpu):10.0f}   nginx {max(n_cpu):10.0f}   "
                      f"ratio {max(c_cpu) / max(n_cpu):.2f}")
                print(f"per CPU-second, median: {name} {statistics.median(c_cpu):10.0f}   "
                      f"nginx {statistics.median(n_cpu):10.0f}   ratio {statistics.median(c_cpu) / statistics.median(n_cpu):.2f}")
                # The worst round's ratios: each round's against nginx in the same round.
                by_round = [c.rps / n.rps for c, n in zip(runs[name], runs["nginx"])]
                by_round_cpu = [c.per_cpu() / n.per_cpu() for c, n in zip(runs[name], runs["nginx"])]
                print(f"worst:  {name} {min(c_rps):10.0f}   nginx {min(n_rps):10.0f}   "
                      f"ratio in the worst round {min(by_round):.2f}")
                print(f"per CPU-second, worst:  {name} {min(c_cpu):10.0f}   nginx {min(n_cpu):10.0f}   "
                      f"ratio in the worst round {min(by_round_cpu):.2f}")
                print(f"CPU per request, median: {name} {1e6 / statistics.median(c_cpu):.1f} us   "
                      f"nginx {1e6 / statistics.median(n_cpu):.1f} us")
            busiest = max(x.wrk_busy() for rs in runs.values() for x in rs)
            print(f"wrk -t{threads}: busy (on a CPU or waiting for one) at most {100 * busiest:.0f}% of its threads' time "
                  f"in any round"
                  + (" (saturated: the throughput figures are wrk's ceiling)" if busiest >= args.wrk_busy else ""))
            for name, relay, _, state, _ in relays:
                print(f"{name} resident after {served[name]} requests ({state}): {memory(relay.pid)}")
        if args.instructions > 0:
            stop(procs)
            procs.clear()
            count_instructions(args, bins, names, args.fakechat, tmp, token, [nginx_bin, "-c", cg_conf, "-p", tmp],
                               nginx_url)
    finally:
        stop(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
