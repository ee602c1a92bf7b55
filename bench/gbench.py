"""Runs Google Benchmark programs the way the comparison scripts under bench/
need them: several builds in turns, each with its cases shuffled together
(random interleaving) over many short repetitions, so every build and case
is sampled over the same stretch of time on a shared machine.

  import gbench  (with bench/ on sys.path)
  gbench.add_arguments(parser, rounds=3, repetitions=5, min_time=0.1, filter="...")
  samples = gbench.collect(args, field="cpu_time", scale=1.0)
  # samples[i][case] = the times of args.binaries[i] for that case
"""
import json
import subprocess


def add_arguments(parser, rounds, repetitions, min_time, filter):
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--repetitions", type=int, default=repetitions)
    parser.add_argument("--min-time", type=float, default=min_time)
    parser.add_argument("--filter", default=filter)


def run(binary, args, field, scale):
    """Yields (case, time) for every repetition of one run: the benchmark's
    `field` ("cpu_time" or "real_time", in nanoseconds) times `scale`."""
    out = subprocess.run(
        [binary, f"--benchmark_filter={args.filter}", f"--benchmark_min_time={args.min_time}",
         f"--benchmark_repetitions={args.repetitions}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            yield b["run_name"], b[field] * scale


def collect(args, field, scale):
    """Runs every binary `args.rounds` times in turns; one dict per binary
    from case name to the list of its times."""
    samples = [{} for _ in args.binaries]
    for _ in range(args.rounds):
        for i, binary in enumerate(args.binaries):
            for name, t in run(binary, args, field, scale):
                samples[i].setdefault(name, []).append(t)
    return samples
