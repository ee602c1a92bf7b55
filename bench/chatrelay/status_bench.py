#!/usr/bin/env python3
"""Requests per second of chatrelay's GET /v1/status against nginx.

Starts, in the same run:

  chatrelay  (build/bin/chatrelay) on a fresh data directory, on loopback
  nginx      one worker process, serving a static JSON file of exactly the
             size of chatrelay's status answer

and drives both with the same wrk settings (loopback, keep-alive), in
alternating rounds, printing each round and the best and median of each
side with the ratio chatrelay/nginx. It also prints chatrelay's resident
memory (VmRSS) idle after start-up and after the load (at least 100,000
requests; wrk's count is printed).

By default the gateway is linked first: the fake chat service (the test
program build/chatlane/testsupport/fakechat) is started, chatrelay is pointed
at it with the test-only settings, POST /v1/pair starts a QR pairing, the
fake phone scans the code from GET /v1/status, and the bench waits until the
status says linked and connected. The idle figure is then taken with the
client logged in and its keepalive running. --unlinked skips all that.
Run from the repository's root after scripts/build:

  bench/chatrelay/status_bench.py [--rounds 3] [--seconds 5] [--connections 32] [--threads 2] [--unlinked]
"""
import argparse
import json
import os
import re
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


def wrk(url, args, headers=()):
    cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{args.seconds}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=args.seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if non2xx or errors:
        sys.exit(f"wrk saw failures against {url}:\n{out}")
    return rps, total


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--threads", type=int, default=2)
    build = os.environ.get("VELMO_BUILD_DIR", "build")
    ap.add_argument("--bin", default=os.path.join(build, "bin", "chatrelay"))
    ap.add_argument("--fakechat", default=os.path.join(build, "chatlane", "testsupport", "fakechat"))
    ap.add_argument("--unlinked", action="store_true", help="measure the unlinked gateway")
    args = ap.parse_args()
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/nginx"):
            sys.exit(f"{tool} is missing: scripts/install-deps installs it")

    tmp = tempfile.mkdtemp(prefix="chatrelay-bench-")
    token = os.urandom(18).hex()
    procs = []
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VELMO_WHATSAPP_TOKEN": token}
        fake = None
        if not args.unlinked:
            fake = subprocess.Popen([args.fakechat], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            procs.append(fake)
            service = json.loads(fake.stdout.readline())
            env["VELMO_WHATSAPP_TEST_ENDPOINT"] = service["url"]
            env["VELMO_WHATSAPP_TEST_ROOT_KEY"] = service["root_key"]
        relay = subprocess.Popen([args.bin, "-data", os.path.join(tmp, "data")], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(relay)
        url = json.loads(relay.stdout.readline())["url"]
        auth = {"Authorization": "Bearer " + token}
        wait_for(url + "/v1/status", auth)
        state = "unlinked"
        if fake is not None:
            st = link(url, token, fake)
            state = f"linked as {st['jid']}, connected"
        body = wait_for(url + "/v1/status", auth)

        site = os.path.join(tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "status.json"), "wb") as f:
            f.write(body)
        # nginx's worker may run as another user: the file must be readable.
        os.chmod(tmp, 0o755)
        os.chmod(site, 0o755)
        os.chmod(os.path.join(site, "status.json"), 0o644)
        port = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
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
""")
        nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
        nginx = subprocess.Popen([nginx_bin, "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        nginx_url = f"http://127.0.0.1:{port}"
        peer_body = wait_for(nginx_url + "/v1/status", {})
        assert len(peer_body) == len(body), (len(peer_body), len(body))

        time.sleep(0.5)
        idle = memory(relay.pid)
        print(f"status answer: {len(body)} bytes; wrk -t{args.threads} -c{args.connections} -d{args.seconds}s")
        print(f"chatrelay resident idle ({state}): {idle}")
        relay_rps, nginx_rps, served = [], [], 0
        for r in range(args.rounds):
            n_rps, _ = wrk(nginx_url + "/v1/status", args)
            c_rps, total = wrk(url + "/v1/status", args, ["Authorization: Bearer " + token])
            served += total
            nginx_rps.append(n_rps)
            relay_rps.append(c_rps)
            print(f"round {r + 1}: chatrelay {c_rps:10.0f} req/s   nginx {n_rps:10.0f} req/s   ratio {c_rps / n_rps:.2f}")
        while served < 100000:
            _, total = wrk(url + "/v1/status", args, ["Authorization: Bearer " + token])
            served += total
        after = memory(relay.pid)
        print(f"best:   chatrelay {max(relay_rps):10.0f}   nginx {max(nginx_rps):10.0f}   "
              f"ratio {max(relay_rps) / max(nginx_rps):.2f}")
        print(f"median: chatrelay {statistics.median(relay_rps):10.0f}   nginx {statistics.median(nginx_rps):10.0f}   "
              f"ratio {statistics.median(relay_rps) / statistics.median(nginx_rps):.2f}")
        print(f"chatrelay resident after {served} requests ({state}): {after}")
    finally:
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
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
