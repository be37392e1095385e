import { useEffect, useState } from "react";
import { getVersion, openUrl } from "../bridge";
import { Dialog } from "./Dialog";

const MIT = "https://opensource.org/license/mit";
const CREDITS = [
  { name: "HFA2k", role: "upscaling model, by its authors", license: "CC BY 4.0", url: "https://creativecommons.org/licenses/by/4.0/" },
  { name: "BiRefNet", role: "background removal, by its authors", license: "MIT License", url: MIT },
  { name: "BEN2", role: "background removal, by its authors", license: "Apache 2.0", url: "https://www.apache.org/licenses/LICENSE-2.0" },
  { name: "IAT", role: "exposure correction, by its authors", license: "MIT License", url: MIT },
];
export function AboutDialog({ onClose }: { onClose: () => void }) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <Dialog title="About Brisquel" onDismiss={onClose} testId="about-dialog">
      <div className="mb-4 flex flex-col items-center text-center">
        <img src="/logo-fav.png" alt="Brisquel" className="mb-2 h-14 w-14" />
        <h2 className="text-lg font-semibold text-white">Brisquel</h2>
        <p className="text-sm text-zinc-400">
          Product Photo Enhancer{version ? ` · Version ${version}` : ""}
        </p>
      </div>
      <h3 className="mb-2 text-sm font-semibold text-white">Open Source Credits</h3>
      <ul className="mb-5 space-y-1.5 text-xs text-zinc-300">
        {CREDITS.map((c) => (
          <li key={c.name}>
            <strong className="text-white">{c.name}</strong> — {c.role} ·{" "}
            <a
              href={c.url}
              className="text-indigo-400 hover:underline"
              onClick={(e) => {
                e.preventDefault();
                openUrl(c.url).catch((err: unknown) => console.error("Could not open link:", err));
              }}
            >
              {c.license}
            </a>
          </li>
        ))}
      </ul>
      <div className="flex justify-end">
        <button className="btn-primary" data-autofocus onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
