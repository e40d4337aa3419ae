// Files dropped on a window from another program (a file manager): their
// local paths and the page element under the drop point go to the
// application's files-dropped handler. Every other drag is WebKit's.
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "shell/gtk_private.h"

namespace shell::native {

namespace {

// Script world for the drop probe, so page scripts cannot change what it sees.
constexpr const char* kProbeWorld = "shellwick-native";

// A drag from another program that carries a list of files. Drags that
// start in this program (the page's own, or a tab dragged between windows)
// and links dragged from a browser are left to the web view.
bool IsExternalFileDrag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx)) return false;
  bool uris = false, link = false;
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    if (std::strcmp(name, "text/uri-list") == 0) uris = true;
    if (std::strcmp(name, "_NETSCAPE_URL") == 0 || std::strcmp(name, "text/x-moz-url") == 0)
      link = true;
    g_free(name);
  }
  return uris && !link;
}

bool TakesFileDrag(GtkWidget* view, GdkDragContext* ctx) {
  NativeWindow* w = WindowOf(view);
  return w && w->options.enableFileDrop && IsExternalFileDrag(ctx);
}

gboolean OnDragMotion(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!TakesFileDrag(view, ctx)) return FALSE;  // WebKit's own handler runs next
  GdkDragAction action = (gdk_drag_context_get_actions(ctx) & GDK_ACTION_COPY)
                             ? GDK_ACTION_COPY
                             : gdk_drag_context_get_suggested_action(ctx);
  gdk_drag_status(ctx, action, time);
  return TRUE;
}

gboolean OnDragDrop(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  if (!TakesFileDrag(view, ctx)) return FALSE;
  NativeWindow* w = WindowOf(view);
  if (w->pendingDrop) g_object_unref(w->pendingDrop);
  w->pendingDrop = GDK_DRAG_CONTEXT(g_object_ref(ctx));
  w->dropX = x;
  w->dropY = y;
  gtk_drag_get_data(view, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void OnDragDataReceived(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                        guint, guint time, gpointer) {
  NativeWindow* w = WindowOf(view);
  if (!w || !w->pendingDrop || w->pendingDrop != ctx) return;  // WebKit's own data
  g_signal_stop_emission_by_name(view, "drag-data-received");
  g_object_unref(w->pendingDrop);
  w->pendingDrop = nullptr;

  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);  // nullptr unless a file: URI
    bool local =
        path && (!host || g_str_equal(host, "localhost") || g_str_equal(host, g_get_host_name()));
    if (local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  w->app->DeliverDrop(*w, std::move(paths));
}

// A web view whose drop handlers run before WebKit's, so they can take file
// drops while every other drag still reaches WebKit. Recent WebKitGTK
// connects its drag handlers with connect_after; older releases connected
// them plainly while constructing the view. Instance init runs before
// construction, so handlers connected there come first with either.
struct ShellwickWebView {
  WebKitWebView parent;
};
struct ShellwickWebViewClass {
  WebKitWebViewClass parentClass;
};
G_DEFINE_TYPE(ShellwickWebView, shellwick_web_view, WEBKIT_TYPE_WEB_VIEW)

void shellwick_web_view_class_init(ShellwickWebViewClass*) {}

void shellwick_web_view_init(ShellwickWebView* self) {
  g_signal_connect(self, "drag-motion", G_CALLBACK(OnDragMotion), nullptr);
  g_signal_connect(self, "drag-drop", G_CALLBACK(OnDragDrop), nullptr);
  g_signal_connect(self, "drag-data-received", G_CALLBACK(OnDragDataReceived), nullptr);
}

}  // namespace

GType FileDropWebViewType() { return shellwick_web_view_get_type(); }

void NativeApplication::DeliverDrop(NativeWindow& w, std::vector<std::string> paths) {
  if (paths.empty()) {
    log_->Debug("shell: ignored a drop without local files", {{"window", w.options.name}});
    return;
  }
  // Drop coordinates are in widget pixels; the page measures in CSS
  // pixels, which the zoom level scales.
  double zoom = webkit_web_view_get_zoom_level(w.view);
  if (zoom <= 0) zoom = 1;
  std::string script =
      "(function(x,y){var e=document.elementFromPoint(x,y),a={};"
      "if(e&&e.attributes)for(var i=0;i<e.attributes.length;i++)"
      "a[e.attributes[i].name]=String(e.attributes[i].value);return a;})(" +
      std::to_string(std::lround(w.dropX / zoom)) + "," +
      std::to_string(std::lround(w.dropY / zoom)) + ")";
  std::weak_ptr<bool> alive = alive_;
  std::string window = w.options.name;
  Evaluate(w.view, script, kProbeWorld,
           [this, alive, window, paths = std::move(paths)](apperr::Result<std::string> r) {
             if (alive.expired()) return;
             std::map<std::string, std::string> attrs;
             if (r.ok()) {
               auto parsed = base::Parse(*r);
               if (parsed.ok() && parsed->is_object())
                 for (const auto& [k, v] : parsed->items())
                   if (v.is_string()) attrs[k] = v.get<std::string>();
             } else {
               log_->Warn("shell: could not read the drop target",
                          {{"window", window}, {"error", r.error().Text()}});
             }
             if (options_.onFilesDropped) options_.onFilesDropped(window, paths, attrs);
           });
}

}  // namespace shell::native
