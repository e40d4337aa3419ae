// A drag source for the native shell's drop tests: a small GTK window that
// offers a list of files (or a text) and drags it to a point on the screen
// with XTest pointer events, the way a user drags from a file manager. It is
// a separate X client on purpose: drags that start inside the shell's own
// process are not file drops.
//
//   xtest_drag_source files|text TO_X TO_Y
//
// Exits 0 once the drag has ended (dropped or refused), 4 if it never
// ended, 3 without a display, 2 on bad arguments.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

namespace {

struct DragRun {
  GtkWidget* window = nullptr;
  GdkDragContext* drag = nullptr;  // while the drag runs
  int fromX = 0, fromY = 0, toX = 0, toY = 0;
  int step = 0;
  int released = 0;  // the step of the button release
  bool ended = false;
};

constexpr int kMoves = 25;      // pointer steps from the source to the target
constexpr int kMinHover = 5;    // steps over the target before the release...
constexpr int kMaxHover = 150;  // ...and at most, when the target never accepts
constexpr int kGiveUp = 400;

Display* XDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void MovePointer(int x, int y) {
  XTestFakeMotionEvent(XDisplay(), -1, x, y, CurrentTime);
  XFlush(XDisplay());
}

void Button(bool press) {
  XTestFakeButtonEvent(XDisplay(), 1, press ? True : False, CurrentTime);
  XFlush(XDisplay());
}

// One step every 30 ms: press on the source, move across, hover until the
// target accepts, release, then wait for the drag to end.
gboolean DragStep(gpointer data) {
  auto* run = static_cast<DragRun*>(data);
  int s = run->step++;
  if (s == 0) {
    MovePointer(run->fromX, run->fromY);
  } else if (s == 1) {
    Button(true);
  } else if (s < 2 + kMoves) {
    double f = double(s - 1) / kMoves;
    MovePointer(run->fromX + int((run->toX - run->fromX) * f),
                run->fromY + int((run->toY - run->fromY) * f));
  } else if (run->released == 0) {
    // Hover until the target has answered that it takes the drop.
    int hovered = s - (2 + kMoves);
    bool accepted = run->drag && gdk_drag_context_get_selected_action(run->drag) != 0;
    if ((hovered >= kMinHover && accepted) || hovered >= kMaxHover) {
      Button(false);
      run->released = s;
    } else {
      MovePointer(run->toX + (s % 2), run->toY);
    }
  } else if (run->ended || s > kGiveUp) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void ProvideData(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    const char* uris[] = {"file:///tmp/drop%20test/a%20b.txt", "https://example.com/not-a-file",
                          "file:///etc/hostname", nullptr};
    gtk_selection_data_set_uris(data, const_cast<char**>(uris));
  } else {
    gtk_selection_data_set_text(data, "dragged text", -1);
  }
}

void DragBegan(GtkWidget*, GdkDragContext* ctx, gpointer data) {
  static_cast<DragRun*>(data)->drag = ctx;
}

void DragEnded(GtkWidget*, GdkDragContext*, gpointer data) {
  auto* run = static_cast<DragRun*>(data);
  run->ended = true;
  run->drag = nullptr;
}

gboolean StartDrag(gpointer data) {
  auto* run = static_cast<DragRun*>(data);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(run->window), &ox, &oy);
  run->fromX = ox + 60;
  run->fromY = oy + 60;
  g_timeout_add(30, DragStep, run);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "files") != 0 && std::strcmp(argv[1], "text") != 0))
    return 2;
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  bool files = std::strcmp(argv[1], "files") == 0;

  DragRun run;
  run.toX = std::atoi(argv[2]);
  run.toY = std::atoi(argv[3]);
  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(run.window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(run.window), 120, 120);
  gtk_window_move(GTK_WINDOW(run.window), 1000, 600);
  GtkWidget* handle = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(run.window), handle);

  static GtkTargetEntry fileTargets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  static GtkTargetEntry textTargets[] = {{const_cast<char*>("text/plain;charset=utf-8"), 0, 1},
                                         {const_cast<char*>("UTF8_STRING"), 0, 1},
                                         {const_cast<char*>("text/plain"), 0, 1}};
  gtk_drag_source_set(handle, GDK_BUTTON1_MASK, files ? fileTargets : textTargets,
                      files ? G_N_ELEMENTS(fileTargets) : G_N_ELEMENTS(textTargets),
                      GDK_ACTION_COPY);
  g_signal_connect(handle, "drag-data-get", G_CALLBACK(ProvideData), nullptr);
  g_signal_connect(handle, "drag-begin", G_CALLBACK(DragBegan), &run);
  g_signal_connect(handle, "drag-end", G_CALLBACK(DragEnded), &run);
  gtk_widget_show_all(run.window);
  // Start once the window is on screen and placed.
  g_timeout_add(400, StartDrag, &run);
  gtk_main();
  return run.ended ? 0 : 4;
}
