// One preview request at a time. A request made while one runs waits; a later one replaces it, so
// only the newest is sent when the running one ends (its `force` is kept when any replaced one had
// it). A waiting request for a photo that is no longer shown is dropped. Every caller's promise
// settles once the run that answers its request (or supersedes it) has ended.

export interface PreviewQueue {
  request(photo: string, force: boolean): Promise<void>;
  /** A request is running or waiting. */
  busy(): boolean;
}

interface Waiting {
  photo: string;
  force: boolean;
  done: (() => void)[];
}

export function createPreviewQueue(run: (photo: string, force: boolean) => Promise<void>, shownPhoto: () => string | null): PreviewQueue {
  let running = false;
  let waiting: Waiting | null = null;

  const start = (w: Waiting) => {
    running = true;
    void run(w.photo, w.force)
      .catch(() => {})
      .finally(() => {
        running = false;
        for (const d of w.done) d();
        next();
      });
  };

  const next = () => {
    const w = waiting;
    waiting = null;
    if (!w) return;
    if (w.photo !== shownPhoto()) {
      for (const d of w.done) d();
      return;
    }
    start(w);
  };

  return {
    request(photo, force) {
      return new Promise<void>((resolve) => {
        if (!running) {
          start({ photo, force, done: [resolve] });
          return;
        }
        const keepForce = waiting !== null && waiting.photo === photo && waiting.force;
        const done = waiting ? [...waiting.done, resolve] : [resolve];
        waiting = { photo, force: force || keepForce, done };
      });
    },
    busy: () => running || waiting !== null,
  };
}
