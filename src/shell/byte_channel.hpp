#pragma once
// The byte channel between the window and its web process: the page asks for bytes held under a name and gets
// them as a Uint8Array, carried as a binary message instead of script text.
namespace brisquel::shell {

// The user message both ways: the ask carries the name (a string), the answer the bytes' size (a uint64) with a
// sealed memory file holding them, or a refusal (a string).
inline constexpr const char* kBytesMessage = "brisquel-bytes";
// The function the web-process extension gives the page's bridge: ask(name, into, resolve, reject). The bridge takes it
// and deletes the global before the page's own scripts run.
inline constexpr const char* kBytesFunction = "__BRISQUEL_BYTES__";
// Where the extension lies, beside the program.
inline constexpr const char* kWebExtensionsFolder = "web-extensions";

}  // namespace brisquel::shell
