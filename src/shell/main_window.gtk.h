#pragma once

#include <gtk/gtk.h>
#include <memory>
#include <span>
#include <string>

#include "commands/invoke.h"
#include "core/result.h"
#include "shell/app_context.h"

namespace hearthkin {

// The window `main`: a transparent, undecorated GTK window holding the web view.
class MainWindow {
 public:
  static Result<std::unique_ptr<MainWindow>, std::string> create(
      const WindowConfig& config, std::span<const unsigned char> icon_png);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* gtk() const { return window_; }
  std::string_view label() const { return label_; }
  // Puts the view into the window and follows its button presses, which a drag starts from.
  void hold(GtkWidget* view);
  void show();

  void start_dragging();
  void toggle_maximize();
  void close();
  Result<void, std::string> set_always_on_top(bool on);
  Result<void, std::string> set_always_on_bottom(bool on);

  // The window as commands see it; valid for as long as the process runs.
  std::shared_ptr<WindowHandle> handle() const { return handle_; }

 private:
  struct Press {
    bool seen = false;
    guint button = 1;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  };

  MainWindow() = default;
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);

  GtkWindow* window_ = nullptr;
  std::string label_;
  Press last_press_;
  std::shared_ptr<WindowHandle> handle_;
};

}  // namespace hearthkin
