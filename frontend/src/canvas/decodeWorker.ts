// Decodes encoded layers off the page's thread: bytes in, a bitmap handed over without a copy. Any failure is
// reported back, and the page decodes that layer itself.

export interface DecodeAsk {
  id: number;
  type: string;
  base64: string;
}

export type DecodeAnswer = { id: number; bitmap: ImageBitmap } | { id: number; bitmap: null };

const scope = self as unknown as { onmessage: ((e: MessageEvent<DecodeAsk>) => void) | null; postMessage(message: DecodeAnswer, transfer?: Transferable[]): void };

scope.onmessage = (e) => {
  const { id, type, base64 } = e.data;
  void (async () => {
    try {
      const text = atob(base64);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      const bitmap = await createImageBitmap(new Blob([bytes], { type }));
      scope.postMessage({ id, bitmap }, [bitmap]);
    } catch {
      scope.postMessage({ id, bitmap: null });
    }
  })();
};
