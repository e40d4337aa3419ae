// Moving and resizing a frameless window. Without the system's title bar and
// borders the window still behaves like any other:
//
// - its edges and corners resize it: a band of kEdge pixels along the border
//   belongs to the shell, which shows the resize cursor there and hands a
//   press to the window manager; the page never sees those events;
// - the page draws its own title bar and says, through the "shellwickWindow"
//   message handler, when a press landed on its empty space ("drag"), when
//   that space was double-clicked ("maximize", which also restores), and when
//   its own buttons ask to "minimize" or "close".
//
// A "drag" only arms the move: the move starts once the pointer travels past
// GTK's drag threshold with the button still down, so a double-click on the
// title bar reaches the page as a double-click instead of starting a move.
#include "shell/gtk_private.h"

namespace shell::native {
namespace {

constexpr char kFrameHandler[] = "shellwickWindow";
// Width of the resize band along the window's border, in pixels.
constexpr int kEdge = 6;

// Per-window state of the frame, kept on the web view.
struct FrameState {
  GtkWindow* window = nullptr;
  // The last primary-button press on the view, for a move the page asks for.
  bool pressed = false;
  bool moveArmed = false;
  int pressRootX = 0, pressRootY = 0;
  guint32 pressTime = 0;
  // The cursor currently shown for an edge, or none.
  GdkWindowEdge cursorEdge = GDK_WINDOW_EDGE_NORTH_WEST;
  bool edgeCursor = false;
};

constexpr char kFrameData[] = "shellwick-frame";

FrameState* StateOf(GtkWidget* view) {
  return static_cast<FrameState*>(g_object_get_data(G_OBJECT(view), kFrameData));
}

bool Resizable(GtkWindow* win) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  if (!gdk) return false;
  auto state = gdk_window_get_state(gdk);
  return gtk_window_get_resizable(win) &&
         !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
}

// The edge or corner under a point of the view, if it is in the resize band.
bool EdgeAt(GtkWidget* view, double x, double y, GdkWindowEdge& edge) {
  int w = gtk_widget_get_allocated_width(view);
  int h = gtk_widget_get_allocated_height(view);
  bool left = x < kEdge, right = x >= w - kEdge, top = y < kEdge, bottom = y >= h - kEdge;
  if (top && left) edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (top && right) edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (bottom && left) edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (bottom && right) edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (top) edge = GDK_WINDOW_EDGE_NORTH;
  else if (bottom) edge = GDK_WINDOW_EDGE_SOUTH;
  else if (left) edge = GDK_WINDOW_EDGE_WEST;
  else if (right) edge = GDK_WINDOW_EDGE_EAST;
  else return false;
  return true;
}

const char* CursorName(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

void ShowEdgeCursor(GtkWidget* view, FrameState& s, bool on, GdkWindowEdge edge) {
  if (s.edgeCursor == on && (!on || s.cursorEdge == edge)) return;
  GdkWindow* gdk = gtk_widget_get_window(view);
  if (!gdk) return;
  GdkCursor* cursor = on ? gdk_cursor_new_from_name(gdk_window_get_display(gdk), CursorName(edge))
                         : nullptr;
  gdk_window_set_cursor(gdk, cursor);
  if (cursor) g_object_unref(cursor);
  s.edgeCursor = on;
  s.cursorEdge = edge;
}

// Runs before WebKit's own handlers: a press in the resize band is the
// shell's; any other press is remembered for a move and goes on to the page.
gboolean OnPress(GtkWidget* view, GdkEventButton* ev, gpointer) {
  FrameState* s = StateOf(view);
  if (!s || ev->type != GDK_BUTTON_PRESS || ev->button != GDK_BUTTON_PRIMARY) return FALSE;
  GdkWindowEdge edge;
  if (Resizable(s->window) && EdgeAt(view, ev->x, ev->y, edge)) {
    gtk_window_begin_resize_drag(s->window, edge, static_cast<gint>(ev->button),
                                 static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root),
                                 ev->time);
    return TRUE;
  }
  s->pressed = true;
  s->moveArmed = false;
  s->pressRootX = static_cast<int>(ev->x_root);
  s->pressRootY = static_cast<int>(ev->y_root);
  s->pressTime = ev->time;
  return FALSE;
}

gboolean OnRelease(GtkWidget* view, GdkEventButton* ev, gpointer) {
  FrameState* s = StateOf(view);
  if (s && ev->button == GDK_BUTTON_PRIMARY) s->pressed = s->moveArmed = false;
  return FALSE;
}

gboolean OnMotion(GtkWidget* view, GdkEventMotion* ev, gpointer) {
  FrameState* s = StateOf(view);
  if (!s) return FALSE;
  if (s->moveArmed && s->pressed && (ev->state & GDK_BUTTON1_MASK)) {
    if (gtk_drag_check_threshold(view, s->pressRootX, s->pressRootY,
                                 static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root))) {
      s->moveArmed = s->pressed = false;
      gtk_window_begin_move_drag(s->window, GDK_BUTTON_PRIMARY, s->pressRootX, s->pressRootY,
                                 s->pressTime);
    }
    return TRUE;
  }
  GdkWindowEdge edge = GDK_WINDOW_EDGE_NORTH_WEST;
  bool onEdge = !(ev->state & GDK_BUTTON1_MASK) && Resizable(s->window) &&
                EdgeAt(view, ev->x, ev->y, edge);
  ShowEdgeCursor(view, *s, onEdge, edge);
  // Over the band the page must not set its own cursor or see the pointer.
  return onEdge ? TRUE : FALSE;
}

void OnFrameMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<GtkWidget*>(data);
  FrameState* s = StateOf(view);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!s || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string op = text ? text : "";
  g_free(text);
  if (op == "drag") {
    // Only a press that is still down arms a move; a late message after the
    // release does nothing.
    s->moveArmed = s->pressed;
  } else if (op == "maximize") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(s->window));
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED))
      gtk_window_unmaximize(s->window);
    else
      gtk_window_maximize(s->window);
  } else if (op == "minimize") {
    gtk_window_iconify(s->window);
  } else if (op == "close") {
    // As the window manager's close button: the same path as any close request.
    GdkEvent* del = gdk_event_new(GDK_DELETE);
    del->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(s->window))));
    gtk_main_do_event(del);
    gdk_event_free(del);
  }
}

}  // namespace

void InstallWindowFrame(NativeWindow& w) {
  auto* s = new FrameState();
  s->window = GTK_WINDOW(w.window);
  GtkWidget* view = GTK_WIDGET(w.view);
  g_object_set_data_full(G_OBJECT(view), kFrameData, s,
                         [](gpointer p) { delete static_cast<FrameState*>(p); });
  gtk_widget_add_events(view, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                  GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnPress), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(OnRelease), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(OnMotion), nullptr);

  std::string signal = std::string("script-message-received::") + kFrameHandler;
  g_signal_connect(w.content, signal.c_str(), G_CALLBACK(OnFrameMessage), view);
  webkit_user_content_manager_register_script_message_handler(w.content, kFrameHandler);
}

}  // namespace shell::native
