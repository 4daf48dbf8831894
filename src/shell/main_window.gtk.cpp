#include "shell/main_window.gtk.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

#include "glib/glib_handle.h"

namespace hearthkin {

namespace {

constexpr const char* kWindowGone = "runtime error: the window is closed";
// The soft shadow is drawn by the window itself in a see-through margin of this many pixels
// round the page; the margin takes no pointer input.
constexpr int kShadowMargin = 16;
constexpr double kShadowOpacity = 0.16;
constexpr int kShadowDrop = 3;

// What commands may do with the window; it outlives the GTK window and then answers an error.
class GtkWindowHandle final : public WindowHandle {
 public:
  explicit GtkWindowHandle(MainWindow* window) : window_(window) {}

  Result<void, std::string> set_always_on_top(bool on) override {
    if (window_ == nullptr || window_->gtk() == nullptr) {
      return fail(std::string(kWindowGone));
    }
    return window_->set_always_on_top(on);
  }
  Result<void, std::string> set_always_on_bottom(bool on) override {
    if (window_ == nullptr || window_->gtk() == nullptr) {
      return fail(std::string(kWindowGone));
    }
    return window_->set_always_on_bottom(on);
  }

 private:
  MainWindow* window_;
};

GObjectHandle<GdkPixbuf> decode_icon(std::span<const unsigned char> png) {
  if (png.empty()) {
    return nullptr;
  }
  GObjectHandle<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (loader == nullptr) {
    return nullptr;
  }
  bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  // Closed in every case: a loader dropped while open complains.
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) {
    return nullptr;
  }
  return ref_object(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace

Result<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    const WindowConfig& config, std::span<const unsigned char> icon_png) {
  std::unique_ptr<MainWindow> self(new MainWindow());
  self->label_ = std::string(config.label);
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) {
    return fail("failed to create the window " + self->label_);
  }
  self->window_ = GTK_WINDOW(widget);
  gtk_window_set_title(self->window_, std::string(config.title).c_str());
  if (config.transparent && config.shadow) {
    // Without a compositor the margin could not be see-through, so there is none.
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (gdk_screen_get_rgba_visual(screen) != nullptr && gdk_screen_is_composited(screen)) {
      self->shadow_margin_ = kShadowMargin;
    }
  }
  gtk_window_set_default_size(self->window_, config.width + 2 * self->shadow_margin_,
                              config.height + 2 * self->shadow_margin_);
  gtk_window_set_resizable(self->window_, config.resizable);
  gtk_window_set_decorated(self->window_, config.decorations);
  gtk_window_set_deletable(self->window_, config.closable);
  gtk_window_set_skip_taskbar_hint(self->window_, config.skip_taskbar);
  gtk_window_set_keep_above(self->window_, config.always_on_top);
  gtk_window_set_keep_below(self->window_, config.always_on_bottom);
  gtk_window_set_accept_focus(self->window_, true);
  gtk_window_set_focus_on_map(self->window_, config.focus);
  if (config.maximized) {
    gtk_window_maximize(self->window_);
  }
  if (config.fullscreen) {
    gtk_window_fullscreen(self->window_);
  }

  if (config.transparent) {
    // An RGBA visual needs a compositing window manager to show through; without one GTK
    // still gets a plain visual and the empty areas are drawn black.
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, true);
    g_signal_connect(widget, "draw", G_CALLBACK(on_draw), self.get());
  }
  if (self->shadow_margin_ > 0) {
    self->shadow_ = self->shadow_margin_;
    g_signal_connect(widget, "size-allocate", G_CALLBACK(on_size_allocate), self.get());
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), self.get());
  }
  if (auto icon = decode_icon(icon_png)) {
    gtk_window_set_icon(self->window_, icon.get());
  }
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), self.get());
  self->handle_ = std::make_shared<GtkWindowHandle>(self.get());
  return self;
}

MainWindow::~MainWindow() {
  if (release_watch_ != 0) {
    g_source_remove(release_watch_);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void MainWindow::hold(GtkWidget* view) {
  view_ = view;
  gtk_container_add(GTK_CONTAINER(window_), view);
  set_view_margin(shadow_);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
  // Runs only when the view's own handlers let a menu open.
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "context-menu-dismissed", G_CALLBACK(on_context_menu_dismissed), this);
}

void MainWindow::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

gboolean MainWindow::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  if (self->shadow_ > 0) {
    draw_shadow(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                self->shadow_);
  }
  return false;
}

void MainWindow::draw_shadow(cairo_t* cr, int width, int height, int margin) {
  const double page_w = width - 2 * margin;
  const double page_h = height - 2 * margin;
  if (page_w <= 0 || page_h <= 0) {
    return;
  }
  cairo_save(cr);
  // Only round the page: the page itself is see-through and must show what is behind it.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_rectangle(cr, margin, margin, page_w, page_h);
  cairo_clip(cr);
  cairo_set_line_width(cr, 1);
  const int reach = margin - kShadowDrop;
  for (int i = 1; i <= reach; ++i) {
    // Falls off from the page's edge outwards, like a blurred copy of the page's outline
    // dropped a little downwards.
    const double fade = 1.0 - (static_cast<double>(i) - 0.5) / reach;
    cairo_set_source_rgba(cr, 0, 0, 0, kShadowOpacity * fade * fade / std::max(1.0, reach / 6.0));
    const double grow = i - 0.5;
    const double radius = std::min(grow + 2.0, 12.0);
    const double x = margin - grow;
    const double y = margin - grow + kShadowDrop;
    const double w = page_w + 2 * grow;
    const double h = page_h + 2 * grow;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

void MainWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  static_cast<MainWindow*>(data)->update_frame();
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Maximised, full screen or tiled, the page reaches the screen's edges: no shadow then.
  const auto edge_to_edge = static_cast<GdkWindowState>(
      GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);
  const int margin = (event->new_window_state & edge_to_edge) != 0 ? 0 : self->shadow_margin_;
  if (margin != self->shadow_) {
    self->shadow_ = margin;
    self->set_view_margin(margin);
    self->update_frame();
    gtk_widget_queue_draw(GTK_WIDGET(self->window_));
  }
  return false;
}

void MainWindow::set_view_margin(int margin) {
  if (view_ == nullptr) {
    return;
  }
  gtk_widget_set_margin_start(view_, margin);
  gtk_widget_set_margin_end(view_, margin);
  gtk_widget_set_margin_top(view_, margin);
  gtk_widget_set_margin_bottom(view_, margin);
}

// Pointer input reaches the page only; the shadow's margin lets it through to what is behind.
// The frame extents tell window managers where the window's visible edge is.
void MainWindow::update_frame() {
  GdkWindow* gdk_window = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (gdk_window == nullptr || shadow_margin_ == 0) {
    return;
  }
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
  const GdkAtom extents = gdk_atom_intern_static_string("_GTK_FRAME_EXTENTS");
  if (shadow_ == 0 || width <= 2 * shadow_ || height <= 2 * shadow_) {
    gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
    gdk_property_delete(gdk_window, extents);
    return;
  }
  const cairo_rectangle_int_t page{shadow_, shadow_, width - 2 * shadow_, height - 2 * shadow_};
  cairo_region_t* region = cairo_region_create_rectangle(&page);
  gdk_window_input_shape_combine_region(gdk_window, region, 0, 0);
  cairo_region_destroy(region);
  // left, right, top, bottom; 32-bit properties travel as longs.
  const gulong sides[4] = {static_cast<gulong>(shadow_), static_cast<gulong>(shadow_),
                           static_cast<gulong>(shadow_), static_cast<gulong>(shadow_)};
  gdk_property_change(gdk_window, extents, gdk_atom_intern_static_string("CARDINAL"), 32,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(sides), 4);
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    // A press of a button whose last release went elsewhere: the view hears of that release
    // first, or it would take this press for one more button held down.
    if ((self->release_owed_ & button_bit(event->button)) != 0) {
      self->send_owed_release(event->button);
    }
    self->held_ |= button_bit(event->button);
    self->last_press_ = {.seen = true,
                         .button = event->button,
                         .x_root = static_cast<gint>(event->x_root),
                         .y_root = static_cast<gint>(event->y_root),
                         .time = event->time};
  }
  return false;
}

gboolean MainWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->held_ &= ~button_bit(event->button);
  self->release_owed_ &= ~button_bit(event->button);
  self->seen_up_ &= ~button_bit(event->button);
  return false;
}

gboolean MainWindow::on_context_menu(GtkWidget*, GdkEvent*, gpointer, gpointer, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->menu_button_ = self->last_press_.seen ? self->last_press_.button : 0;
  return false;
}

void MainWindow::on_context_menu_dismissed(GtkWidget*, gpointer data) {
  // The engine ignores the release of the button that opened the menu, whether the view or
  // the menu got it, and so keeps that button held: tell it again once the menu has gone.
  auto* self = static_cast<MainWindow*>(data);
  self->release_owed_ |= button_bit(self->menu_button_);
  self->menu_button_ = 0;
  self->watch_release(0);
}

guint MainWindow::button_bit(guint button) {
  return button >= 1 && button <= 5 ? 1U << (button - 1) : 0;
}

void MainWindow::watch_release(guint button) {
  release_owed_ |= held_ & button_bit(button);
  if (release_owed_ != 0 && release_watch_ == 0) {
    release_watch_ = g_timeout_add(50, on_release_watch, this);
  }
}

gboolean MainWindow::on_release_watch(gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // A button seen up at two checks in a row with no release arriving in between: its release
  // went to another grab. (At one check the release may still be on its way.)
  if (self->release_owed_ != 0 && self->view_ != nullptr && !gdk_events_pending()) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(self->view_));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    for (guint button = 1; button <= 5; ++button) {
      guint bit = button_bit(button);
      if ((self->release_owed_ & bit) == 0) {
        continue;
      }
      if (self->button_held(pointer, button)) {
        self->seen_up_ &= ~bit;
      } else if ((self->seen_up_ & bit) == 0) {
        self->seen_up_ |= bit;
      } else {
        self->send_owed_release(button);
      }
    }
  }
  if (self->release_owed_ == 0 || self->view_ == nullptr) {
    self->release_watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void MainWindow::send_owed_release(guint button) {
  release_owed_ &= ~button_bit(button);
  seen_up_ &= ~button_bit(button);
  held_ &= ~button_bit(button);
  GdkWindow* target = gtk_widget_get_window(view_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (target == nullptr || pointer == nullptr) {
    return;
  }
  GHandle<GdkEvent, gdk_event_free> owned(gdk_event_new(GDK_BUTTON_RELEASE));
  GdkEvent* event = owned.get();
  // The event gives back its reference to the window when it is freed.
  event->button.window = GDK_WINDOW(g_object_ref(target));
  event->button.send_event = TRUE;
  event->button.time = gtk_get_current_event_time();
  event->button.button = button;
  event->button.state = static_cast<guint>(button_bit(button)) << 8;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gint origin_x = 0;
  gint origin_y = 0;
  gdk_window_get_origin(target, &origin_x, &origin_y);
  event->button.x_root = x;
  event->button.y_root = y;
  event->button.x = x - origin_x;
  event->button.y = y - origin_y;
  gdk_event_set_device(event, pointer);
  gtk_widget_event(view_, event);
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  gtk_main_quit();
}

void MainWindow::start_dragging() {
  if (window_ == nullptr) {
    return;
  }
  Press press = last_press_;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (!press.seen) {
    // No press seen yet (a touch, say): start from where the pointer is.
    if (pointer != nullptr) {
      gdk_device_get_position(pointer, nullptr, &press.x_root, &press.y_root);
    }
  } else {
    // The press that toggled maximise drags nothing; and a request that comes in after its
    // button was let go would start a move that no release ends, which then swallows the
    // next press (the second one of a double press, say).
    if (press.maximize_toggled || press.moving || !button_held(pointer, press.button)) {
      return;
    }
  }
  gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), press.x_root, press.y_root,
                             press.time);
  // The window manager keeps the release that ends the move. A second request for the same
  // press (the page asks once per handler) must not start another move: the window manager
  // would take that one for a move without a button, ended only by the next press.
  if (press.seen) {
    last_press_.moving = true;
    watch_release(press.button);
  }
}

bool MainWindow::button_held(GdkDevice* pointer, guint button) const {
  if (pointer == nullptr || button < 1 || button > 5) {
    return true;
  }
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(window_)), nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

void MainWindow::toggle_maximize() {
  if (window_ == nullptr) {
    return;
  }
  last_press_.maximize_toggled = true;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void MainWindow::close() {
  if (window_ != nullptr) {
    gtk_window_close(window_);
  }
}

Result<void, std::string> MainWindow::set_always_on_top(bool on) {
  if (window_ == nullptr) {
    return fail(std::string(kWindowGone));
  }
  gtk_window_set_keep_above(window_, on);
  return {};
}

Result<void, std::string> MainWindow::set_always_on_bottom(bool on) {
  if (window_ == nullptr) {
    return fail(std::string(kWindowGone));
  }
  gtk_window_set_keep_below(window_, on);
  return {};
}

}  // namespace hearthkin
