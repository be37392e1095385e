import { useEffect, useState, type ReactNode } from "react";
import { errorText, invoke } from "../bridge";
import type { AgentSetupInfo } from "../records";
import { Dialog, DialogTitle } from "./Dialog";
import { useCopied } from "./useCopied";

function CopyBlock({ title, help, text }: { title: string; help: ReactNode; text: string }) {
  const { copied, copy } = useCopied();
  return (
    <section className="mb-4">
      <div className="mb-1 flex items-center justify-between">
        <h3 className="text-sm font-semibold text-white">{title}</h3>
        <button className="btn-ghost px-2 py-0.5 text-xs" onClick={() => copy(text)}>
          {copied ? "Copied!" : "Copy"}
        </button>
      </div>
      <p className="mb-2 text-xs text-zinc-400">{help}</p>
      <pre className="overflow-x-auto whitespace-pre rounded bg-zinc-950 p-3 font-mono text-xs text-zinc-200">{text}</pre>
    </section>
  );
}

export function AgentSetupDialog({ onClose }: { onClose: () => void }) {
  const [info, setInfo] = useState<AgentSetupInfo | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke("agent_setup_info").then(
      (i) => live && setInfo(i),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <Dialog title="Use with Claude" onDismiss={onClose} width="max-w-2xl" testId="agent-setup">
      <DialogTitle>Use with Claude</DialogTitle>
      <p className="mb-4 text-sm text-zinc-300">
        Let Claude process your photos for you. Your photos still never leave this computer.
      </p>
      {error ? <p className="mb-4 text-sm text-amber-400">{error}</p> : null}
      {!info && !error ? <p className="mb-4 text-sm text-zinc-400">Loading...</p> : null}
      {info ? (
        <>
          {info.isDevBuild ? (
            <p className="mb-3 text-sm text-amber-400">This is a development build; the paths point at it.</p>
          ) : null}
          <CopyBlock
            title="Claude Code"
            help="Paste into a chat, or once into ~/.claude/CLAUDE.md so every session knows about it."
            text={info.claudeCodeSnippet}
          />
          <CopyBlock
            title="Claude Desktop / Cowork"
            help={
              <>
                Claude Desktop → Settings → Developer → Edit Config. If the file is empty, paste all of this. If it
                already has an &quot;mcpServers&quot; section, add only the &quot;brisquel&quot;: {"{…}"} entry inside
                it. Save, then restart Claude Desktop.
              </>
            }
            text={info.claudeDesktopJson}
          />
          {info.isAppimage ? <p className="mb-3 text-xs text-zinc-400">If you move the app, copy this again.</p> : null}
        </>
      ) : null}
      <div className="flex justify-end">
        <button className="btn-primary" data-autofocus onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
