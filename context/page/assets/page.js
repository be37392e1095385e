// Stand-in page: shows the version, lists chosen or dropped photos.
const ipc = window.__BRISQUEL_IPC__;
const list = document.getElementById("files");

function show(paths) {
  list.replaceChildren(...paths.map((p) => {
    const li = document.createElement("li");
    li.textContent = p;
    return li;
  }));
}

if (ipc) {
  ipc.invoke("plugin:app|version").then((v) => {
    document.getElementById("version").textContent = "Version " + v;
  });
  ipc.listen("drag-enter", () => document.body.classList.add("dragging"));
  ipc.listen("drag-leave", () => document.body.classList.remove("dragging"));
  ipc.listen("drag-drop", (e) => {
    document.body.classList.remove("dragging");
    show(e.paths);
  });
  document.getElementById("open").addEventListener("click", async () => {
    const picked = await ipc.invoke("plugin:dialog|open", {
      options: { multiple: true, filters: [{ name: "Images", extensions: ["jpg", "jpeg", "png", "webp", "heic"] }] },
    });
    if (picked) show(Array.isArray(picked) ? picked : [picked]);
  });
}
document.documentElement.dataset.ready = "1";
