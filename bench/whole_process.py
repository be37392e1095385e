#!/usr/bin/python3
"""Whole-process comparison of `Brisquel batch` with the Pillow reference route (bench/pillow_route.py).

Each run is a fresh process timed by /usr/bin/time; ours and the reference alternate (A B A B ...) after one warm-up
of each, and the medians of wall time, CPU seconds and peak resident memory are printed with the ratio ours /
reference taken pair by pair. Start-up (process, ONNX Runtime, model session) counts.

  bench/whole_process.py [--build DIR] [--runs N] [--cpus 0,1] [--photos 1|N] [--route plain|default]
                         [--model FILE] [--photo smooth|noisy]

--photos 1 is one 24 MP photo (6000 x 4000); more are 12 MP photos (4000 x 3000) in one batch and one Pillow
process, and the per-photo wall time is printed too. --route plain is a white background with lighting and
shadow off; default is the look users get (lighting, auto-exposure and shadow on). --model installs that ONNX
file as birefnet-lite-fp32 (a trained model, say) instead of the stand-in. --cpus pins both commands (taskset).
--photo noisy draws photos as a camera gives them (a large textured product, grain everywhere) instead of the
smooth ones with a small product.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(cmd, env, cpus):
    """Runs cmd under /usr/bin/time; returns (wall s, cpu s, peak MiB)."""
    fd, out = tempfile.mkstemp()
    os.close(fd)
    prefix = ["taskset", "-c", cpus] if cpus else []
    try:
        r = subprocess.run(["/usr/bin/time", "-o", out, "-f", "%e %U %S %M"] + prefix + cmd, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr[-2000:]))
        wall, user, sys_, rss = open(out).read().split()[-4:]
        return float(wall), float(user) + float(sys_), int(rss) / 1024.0
    finally:
        os.unlink(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--cpus", default="")
    ap.add_argument("--photos", type=int, default=1)
    ap.add_argument("--route", choices=["plain", "default"], default="plain")
    ap.add_argument("--model", default="")
    ap.add_argument("--photo", choices=["smooth", "noisy"], default="smooth")
    a = ap.parse_args()

    exe = os.path.abspath(os.path.join(a.build, "bin", "Brisquel"))
    model = a.model or os.path.join(a.build, "test-models", "birefnet-lite-fp32.onnx")
    work = tempfile.mkdtemp(prefix="bench-whole-")
    try:
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(data, "com.brisquel.desktop", "models"))
        shutil.copy(model, os.path.join(data, "com.brisquel.desktop", "models", "birefnet-lite-fp32.onnx"))
        photos = os.path.join(work, "photos")
        os.makedirs(photos)
        w, h = (6000, 4000) if a.photos == 1 else (4000, 3000)
        for i in range(a.photos):
            make = "--make-noisy" if a.photo == "noisy" else "--make"
            subprocess.run(["/usr/bin/python3", os.path.join(HERE, "pillow_route.py"), make, str(w), str(h), str(i),
                            os.path.join(photos, "p%02d.jpg" % i)], check=True)
        ours_out, ref_out = os.path.join(work, "ours"), os.path.join(work, "ref")
        os.makedirs(ref_out)
        env = dict(os.environ, HOME=work, XDG_DATA_HOME=data)
        env.pop("BRISQUEL_LOG", None)
        route = ["--lighting", "off", "--shadow", "off"] if a.route == "plain" else ["--lighting", "on", "--shadow", "on"]
        ours = [exe, "batch", photos, "--out", ours_out, "--model", "birefnet-lite-fp32", "--preset", "etsy",
                "--bg", "white"] + route
        inputs = sorted(os.path.join(photos, p) for p in os.listdir(photos))
        ref = ["/usr/bin/python3", os.path.join(HERE, "pillow_route.py"), ref_out] + inputs

        timed(ours, env, a.cpus)
        timed(ref, env, a.cpus)
        A, B = [], []
        for _ in range(a.runs):
            A.append(timed(ours, env, a.cpus))
            B.append(timed(ref, env, a.cpus))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    load = open("/proc/loadavg").read().split()[:3]
    print("%d x %d MP (%s), route %s, %d paired runs, cpus %s, load %s" %
          (a.photos, w * h // 1000000, a.photo, a.route, a.runs, a.cpus or "all (%d)" % len(os.sched_getaffinity(0)),
           " ".join(load)))
    print("%-22s %10s %10s %8s" % ("median", "ours", "Pillow", "ratio"))
    for k, name in enumerate(["wall s", "CPU s", "peak MiB"]):
        ratio = statistics.median(x[k] / y[k] for x, y in zip(A, B))
        print("%-22s %10.2f %10.2f %8.2f" % (name, statistics.median(x[k] for x in A),
                                             statistics.median(y[k] for y in B), ratio))
    if a.photos > 1:
        print("%-22s %10.3f %10.3f" % ("wall s per photo", statistics.median(x[0] for x in A) / a.photos,
                                       statistics.median(y[0] for y in B) / a.photos))


if __name__ == "__main__":
    main()
