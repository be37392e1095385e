// Reads a Chromium trace: the page's main-thread tasks over a threshold, each named by what ran in it (events by
// self time, and the JavaScript functions the sampling profiler found on top of the stack).

const LABELS = {
  EventDispatch: (a) => `event ${a?.data?.type ?? "?"}`,
  FunctionCall: (a) => `call ${a?.data?.functionName || "(anonymous)"} ${short(a?.data?.url)}:${(a?.data?.lineNumber ?? 0) + 1}`,
  EvaluateScript: (a) => `evaluate ${short(a?.data?.url)}`,
  TimerFire: () => "timer",
  FireAnimationFrame: () => "animation frame",
  XHRLoad: () => "xhr load",
};

function short(url) {
  if (!url) return "?";
  return url.replace(/^.*\/assets\//, "").replace(/^.*\//, "");
}

function label(e) {
  const f = LABELS[e.name];
  return f ? f(e.args) : e.name;
}

/** The renderer main thread that ran the most script: the page's. */
function mainThread(events) {
  const names = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain") names.set(`${e.pid}:${e.tid}`, 0);
  for (const e of events) {
    const k = `${e.pid}:${e.tid}`;
    if (names.has(k) && (e.name === "FunctionCall" || e.name === "EvaluateScript")) names.set(k, names.get(k) + (e.dur ?? 0));
  }
  return [...names.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
}

/** The profiler's samples on one thread: [time µs, leaf frame label, stack labels from the top]. */
function samples(events, pid, tid) {
  const nodes = new Map();
  const out = [];
  // The profile started on the thread; its chunks come from the profiler's own thread under the same id.
  const ids = new Set(events.filter((e) => e.pid === pid && e.tid === tid && e.name === "Profile").map((e) => e.id));
  for (const e of events) {
    if (e.pid !== pid || !ids.has(e.id)) continue;
    if (e.name === "Profile") {
      let t = e.args?.data?.startTime ?? e.ts;
      const chunks = events.filter((c) => c.pid === pid && c.id === e.id && c.name === "ProfileChunk").sort((a, b) => a.ts - b.ts);
      for (const c of chunks) {
        const p = c.args?.data?.cpuProfile ?? {};
        for (const n of p.nodes ?? []) nodes.set(`${e.id}:${n.id}`, { ...n, key: `${e.id}:${n.id}`, parentKey: n.parent === undefined ? undefined : `${e.id}:${n.parent}` });
        const deltas = c.args?.data?.timeDeltas ?? [];
        (p.samples ?? []).forEach((id, i) => {
          t += deltas[i] ?? 0;
          out.push([t, `${e.id}:${id}`]);
        });
      }
    }
  }
  const name = (n) => {
    const f = n.callFrame ?? {};
    return f.functionName ? `${f.functionName} ${short(f.url)}:${(f.lineNumber ?? 0) + 1}` : f.url ? `(anonymous) ${short(f.url)}:${(f.lineNumber ?? 0) + 1}` : "";
  };
  return out.map(([time, id]) => {
    const stack = [];
    for (let n = nodes.get(id); n; n = nodes.get(n.parentKey)) {
      const s = name(n);
      if (s && !s.startsWith("(")) stack.push(s);
      else if (n.callFrame?.functionName && !["(root)", "(program)", "(idle)"].includes(n.callFrame.functionName)) stack.push(n.callFrame.functionName);
    }
    return [time, stack];
  });
}

/** Long tasks on the page's main thread, each with what took its time. */
export function longTasksIn(trace, thresholdMs = 50) {
  const events = trace.traceEvents ?? trace;
  const key = mainThread(events);
  if (!key) return [];
  const [pid, tid] = key.split(":").map(Number);
  const mine = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && typeof e.dur === "number").sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const tasks = mine.filter((e) => (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask") && e.dur >= thresholdMs * 1000);
  // Nested tasks (a task within a task) count once, as the outer one.
  const outer = tasks.filter((t, i) => !tasks.some((o, j) => j !== i && o.ts <= t.ts && o.ts + o.dur >= t.ts + t.dur && o.dur > t.dur));
  const unique = outer.filter((t, i) => outer.findIndex((o) => o.ts === t.ts && o.dur === t.dur) === i);
  const sampled = samples(events, pid, tid);
  const first = events.find((e) => e.pid === pid && e.tid === tid && e.name === "navigationStart")?.ts;
  // The steps a script marked ("bench:<step>"), by time.
  const steps = events
    .filter((e) => e.pid === pid && typeof e.name === "string" && e.name.startsWith("bench:"))
    .map((e) => [e.ts, e.name.slice(6)])
    .sort((a, b) => a[0] - b[0]);
  // The session starts with its page's navigation; the page before it (which drew the photos) unloads after that.
  const unloading = (task) => mine.some((e) => e.name === "EventDispatch" && e.args?.data?.type === "pagehide" && e.ts >= task.ts && e.ts <= task.ts + task.dur);
  return unique.filter((task) => (first === undefined || task.ts >= first) && !unloading(task)).map((task) => {
    const end = task.ts + task.dur;
    const inside = mine.filter((e) => e !== task && e.ts >= task.ts && e.ts + e.dur <= end && e.name !== "ThreadControllerImpl::RunTask" && e.name !== "RunTask");
    // Self time per label: each event's time less that of the events directly within it.
    const self = new Map();
    const stack = [];
    for (const e of inside) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
      const parent = stack[stack.length - 1];
      if (parent) self.set(parent, (self.get(parent) ?? parent.dur) - e.dur);
      if (!self.has(e)) self.set(e, e.dur);
      stack.push(e);
    }
    const byLabel = new Map();
    for (const [e, us] of self) byLabel.set(label(e), (byLabel.get(label(e)) ?? 0) + us);
    const entry = inside.filter((e) => ["EventDispatch", "FunctionCall", "TimerFire", "FireAnimationFrame", "EvaluateScript", "XHRLoad", "ParseHTML"].includes(e.name))[0];
    const bySample = new Map();
    const byFrame = new Map();
    let n = 0;
    for (const [t, s] of sampled) {
      if (t < task.ts || t > end) continue;
      n++;
      const leaf = s[0] ?? "(native)";
      bySample.set(leaf, (bySample.get(leaf) ?? 0) + 1);
      for (const f of new Set(s)) byFrame.set(f, (byFrame.get(f) ?? 0) + 1);
    }
    const top = (m, k, scale) => [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, k).map(([l, v]) => `${l} ${(v * scale).toFixed(0)}`);
    return {
      atMs: first !== undefined ? (task.ts - first) / 1000 : task.ts / 1000,
      step: steps.filter(([t]) => t <= task.ts).pop()?.[1] ?? "page load",
      ms: task.dur / 1000,
      entry: entry ? label(entry) : "(no script)",
      self: top(byLabel, 5, 1 / 1000),
      samples: n,
      leaves: top(bySample, 5, 100 / Math.max(1, n)),
      frames: top(byFrame, Number(process.env.BENCH_FRAMES ?? 12), 100 / Math.max(1, n)),
    };
  });
}

export function printLongTasks(tasks) {
  for (const t of tasks) {
    console.log(`  ${t.ms.toFixed(0)} ms at ${(t.atMs / 1000).toFixed(2)} s, after "${t.step}", started by ${t.entry}`);
    console.log(`    self time (ms): ${t.self.join("; ")}`);
    if (t.samples) {
      console.log(`    on top of the stack (% of ${t.samples} samples): ${t.leaves.join("; ")}`);
      console.log(`    on the stack (%): ${t.frames.join("; ")}`);
    }
  }
}
