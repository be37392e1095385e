// Drag and drop of files onto the page: drag-enter with the paths, drag-over, drag-leave and drag-drop events.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "window_parts.hpp"

namespace brisquel::shell {

namespace {

std::string drag_payload(const std::vector<std::string>& paths, int x, int y) {
  std::string out;
  json::Writer wr(out);
  wr.begin_object().key("paths").begin_array();
  for (const std::string& p : paths) wr.value(json::utf8_lossy(p));
  wr.end_array().key("position").begin_object().member("x", x).member("y", y).end_object().end_object();
  return out;
}

// The file-list target of a drag, or GDK_NONE for drags without files (left to the page). A file drag cancels
// a pending leave.
GdkAtom file_drag_target(Window& w, GtkWidget* widget, GdkDragContext* dc) {
  const GdkAtom target = gtk_drag_dest_find_target(widget, dc, w.uri_targets);
  if (target != GDK_NONE && w.leave_source) {
    g_source_remove(w.leave_source);
    w.leave_source = 0;
  }
  return target;
}

gboolean emit_leave(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.leave_source = 0;
  if (w.drag_entered && !w.dropping) {
    w.drag_entered = false;
    w.outbox->emit("drag-leave", "null");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* dc, gint x, gint y, guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const GdkAtom target = file_drag_target(w, widget, dc);
  if (target == GDK_NONE) return FALSE;
  if (!w.drag_entered) {
    w.drag_entered = true;
    w.drag_x = x;
    w.drag_y = y;
    gtk_drag_get_data(widget, dc, target, time);  // drag-enter goes out with the paths
  } else {
    w.outbox->emit("drag-over", drag_payload({}, x, y));
  }
  gdk_drag_status(dc, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // GTK sends a leave just before a drop: wait a moment to see which it is.
  if (w.drag_entered && !w.leave_source) w.leave_source = g_timeout_add(50, emit_leave, &w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* dc, gint, gint, guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const GdkAtom target = file_drag_target(w, widget, dc);
  if (target == GDK_NONE) return FALSE;
  w.dropping = true;
  gtk_drag_get_data(widget, dc, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* dc, gint x, gint y, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.drag_entered && !w.dropping) return;
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  const auto paths = paths_from_uri_list(uris);
  if (w.dropping) {
    w.outbox->emit("drag-drop", drag_payload(paths, x, y));
    gtk_drag_finish(dc, TRUE, FALSE, time);
    w.dropping = false;
    w.drag_entered = false;
  } else {
    w.outbox->emit("drag-enter", drag_payload(paths, w.drag_x, w.drag_y));
  }
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace brisquel::shell
