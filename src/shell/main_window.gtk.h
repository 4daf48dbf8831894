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
    // This press maximised or restored the window, so it must not also move it.
    bool maximize_toggled = false;
    // A move has started from this press.
    bool moving = false;
  };

  MainWindow() = default;
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static void draw_shadow(cairo_t* cr, int width, int height, int margin);
  static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  void set_view_margin(int margin);
  void update_frame();
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_context_menu(GtkWidget* view, GdkEvent* event, gpointer menu, gpointer hit,
                                  gpointer self);
  static void on_context_menu_dismissed(GtkWidget* view, gpointer self);
  static gboolean on_release_watch(gpointer self);
  static guint button_bit(guint button);
  // A grab elsewhere (the window manager's move, a menu) takes the release of a button the
  // view saw pressed; once the button is up the view is told, as the engine keeps count of
  // held buttons and would take the next press for a second one held.
  // (Button 0: only those already owed.)
  void watch_release(guint button);
  void send_owed_release(guint button);
  static void on_destroy(GtkWidget* widget, gpointer self);
  // Whether the pointer's button is down now (true when that cannot be told).
  bool button_held(GdkDevice* pointer, guint button) const;

  GtkWindow* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::string label_;
  // The shadow's margin round the page when the screen can show it, and the one in use now
  // (none while the window fills the screen).
  int shadow_margin_ = 0;
  int shadow_ = 0;
  // Buttons pressed on the view and not yet released there, and those of them whose release
  // went to another grab.
  guint held_ = 0;
  guint release_owed_ = 0;
  guint seen_up_ = 0;
  // The button whose press opened the menu on show, if any.
  guint menu_button_ = 0;
  guint release_watch_ = 0;
  Press last_press_;
  std::shared_ptr<WindowHandle> handle_;
};

}  // namespace hearthkin
