// A run over photos, one after another, owned by whoever started it: a cancel takes effect between photos (and
// between the calls of one photo's step), each photo's work is one replaceable step function, and a failing photo
// is recorded with its reason; the run then goes on unless it was told to stop at the first failure.

export interface RunPhoto {
  /** the list entry the photo was taken from */
  entry: number;
  path: string;
}

/** Thrown by a step that saw the cancel before its work was done: the photo counts as not done. */
export const STEP_CANCELLED = Symbol("step cancelled");

/** The photos of a list as a run takes them. */
export const runPhotosOf = (list: readonly { entry: number; path: string }[]): RunPhoto[] => list.map((f) => ({ entry: f.entry, path: f.path }));

/** One photo's work. `cancelled` turns true once the run is cancelled; a step with several calls checks it. `next` is
 * the photo the run takes after this one, if any: a step may let the back end prepare it meanwhile. */
export type PhotoStep<R> = (photo: RunPhoto, cancelled: () => boolean, next?: RunPhoto) => Promise<R>;

export interface RunOptions<R> {
  photos: readonly RunPhoto[];
  step: PhotoStep<R>;
  /** at each photo's turn: false passes the photo over (it left the list meanwhile) */
  listed?: (photo: RunPhoto) => boolean;
  /** before each photo; false ends the run there without a failure */
  before?: (photo: RunPhoto, index: number) => Promise<boolean> | boolean;
  started?: (photo: RunPhoto, index: number, total: number) => void;
  done?: (photo: RunPhoto, result: R, index: number) => void;
  failed?: (photo: RunPhoto, error: unknown, index: number) => void;
  stopOnFailure?: boolean;
}

export interface RunOutcome<R> {
  done: { photo: RunPhoto; result: R }[];
  failed: { photo: RunPhoto; error: unknown }[];
  /** photos passed over because they had left the list */
  skipped: RunPhoto[];
  /** photos never reached */
  notDone: RunPhoto[];
  cancelled: boolean;
}

export interface PhotoRun<R> {
  readonly finished: Promise<RunOutcome<R>>;
  cancel(): void;
  isCancelled(): boolean;
}

export function startRun<R>(o: RunOptions<R>): PhotoRun<R> {
  let cancelled = false;
  const isCancelled = () => cancelled;
  const outcome: RunOutcome<R> = { done: [], failed: [], skipped: [], notDone: [], cancelled: false };
  const loop = async () => {
    const total = o.photos.length;
    let i = 0;
    for (; i < total; i++) {
      const photo = o.photos[i]!;
      if (cancelled) break;
      if (o.listed && !o.listed(photo)) {
        outcome.skipped.push(photo);
        continue;
      }
      if (o.before && !(await o.before(photo, i))) break;
      if (cancelled) break;
      o.started?.(photo, i, total);
      try {
        const result = await o.step(photo, isCancelled, o.photos[i + 1]);
        // A photo whose reply came after the cancel still counts: its work was done.
        outcome.done.push({ photo, result });
        o.done?.(photo, result, i);
      } catch (error) {
        if (error === STEP_CANCELLED) break;
        outcome.failed.push({ photo, error });
        o.failed?.(photo, error, i);
        if (o.stopOnFailure) {
          i++;
          break;
        }
      }
    }
    outcome.notDone = o.photos.slice(i);
    outcome.cancelled = cancelled;
    return outcome;
  };
  return {
    finished: loop(),
    cancel: () => {
      cancelled = true;
    },
    isCancelled,
  };
}
