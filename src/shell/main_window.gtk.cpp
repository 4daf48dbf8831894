#include "shell/main_window.gtk.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace hearthkin {

namespace {

constexpr const char* kWindowGone = "runtime error: the window is closed";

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

GdkPixbuf* decode_icon(std::span<const unsigned char> png) {
  if (png.empty()) {
    return nullptr;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) {
    return nullptr;
  }
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon != nullptr) {
      g_object_ref(icon);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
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
  gtk_window_set_default_size(self->window_, config.width, config.height);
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
  if (GdkPixbuf* icon = decode_icon(icon_png)) {
    gtk_window_set_icon(self->window_, icon);
    g_object_unref(icon);
  }
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), self.get());
  self->handle_ = std::make_shared<GtkWindowHandle>(self.get());
  return self;
}

MainWindow::~MainWindow() {
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void MainWindow::hold(GtkWidget* view) {
  gtk_container_add(GTK_CONTAINER(window_), view);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
}

void MainWindow::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

gboolean MainWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return false;
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->last_press_ = {true, event->button, static_cast<gint>(event->x_root),
                         static_cast<gint>(event->y_root), event->time};
  }
  return false;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->window_ = nullptr;
  gtk_main_quit();
}

void MainWindow::start_dragging() {
  if (window_ == nullptr) {
    return;
  }
  Press press = last_press_;
  if (!press.seen) {
    // No press seen yet (a touch, say): start from where the pointer is.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_device_get_position(pointer, nullptr, &press.x_root, &press.y_root);
    }
  }
  gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), press.x_root, press.y_root,
                             press.time);
}

void MainWindow::toggle_maximize() {
  if (window_ == nullptr) {
    return;
  }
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
