// Windows, monitors and the cursor.
#include <algorithm>
#include <cmath>
#include <exception>

#include "shell/common/access.h"
#include "shell/gtk/gtk_components.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace murlo::gtk {
namespace {

Status no_window(std::string_view label) {
  return fail("there is no window " + std::string(label));
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return guarded(
      "a focus handler",
      [&]() {
        WindowEvent event{.kind = WindowEventKind::Focused, .focused = true};
        window->shell->report_window_event(*window, event);
        return FALSE;
      },
      FALSE);
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return guarded(
      "a focus handler",
      [&]() {
        WindowEvent event{.kind = WindowEventKind::Focused, .focused = false};
        window->shell->report_window_event(*window, event);
        return FALSE;
      },
      FALSE);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return guarded(
      "a close handler",
      [&]() {
        WindowEvent event{.kind = WindowEventKind::CloseRequested};
        window->shell->report_window_event(*window, event);
        return event.close_prevented ? TRUE : FALSE;
      },
      TRUE);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  guarded(
      "a destroy handler",
      [&]() {
        WindowEvent event{.kind = WindowEventKind::Destroyed};
        window->shell->report_window_event(*window, event);
        window->shell->forget_window(*window);
        return 0;
      },
      0);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return guarded(
      "a configure handler",
      [&]() {
        bool moved =
            !window->placed || configure->x != window->last_x || configure->y != window->last_y;
        bool resized = !window->placed || configure->width != window->last_width ||
                       configure->height != window->last_height;
        window->placed = true;
        window->last_x = configure->x;
        window->last_y = configure->y;
        window->last_width = configure->width;
        window->last_height = configure->height;
        if (resized) {
          WindowEvent event{.kind = WindowEventKind::Resized};
          window->shell->report_window_event(*window, event);
        }
        if (moved) {
          WindowEvent event{.kind = WindowEventKind::Moved};
          window->shell->report_window_event(*window, event);
        }
        return FALSE;
      },
      FALSE);
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  guarded(
      "a scale handler",
      [&]() {
        WindowEvent event{.kind = WindowEventKind::ScaleFactorChanged};
        window->shell->report_window_event(*window, event);
        return 0;
      },
      0);
}

void apply_input_shape(ShellWindow& window) {
  // Through the widget: GTK keeps the shape, merges it with its own and sets it again whenever
  // it recomputes the window's shape or the window is realized again.
  if (window.click_through) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window.window.get(), empty);
    cairo_region_destroy(empty);
  } else if (window.shadow_margin > 0 && window.view) {
    // The shadow is no part of the window for the mouse: clicks there reach what lies below.
    GtkAllocation page{};
    gtk_widget_get_allocation(GTK_WIDGET(window.view.get()), &page);
    cairo_rectangle_int_t inside{page.x, page.y, std::max(1, page.width), std::max(1, page.height)};
    cairo_region_t* region = cairo_region_create_rectangle(&inside);
    gtk_widget_input_shape_combine_region(window.window.get(), region);
    cairo_region_destroy(region);
  } else {
    gtk_widget_input_shape_combine_region(window.window.get(), nullptr);
  }
  // Clicks that follow at once must already meet the new shape.
  gdk_display_flush(gtk_widget_get_display(window.window.get()));
}

// The page's new size moves the edge of the clickable part.
void on_page_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  guarded(
      "a size handler",
      [&]() {
        if (window->shadow_margin > 0 && !window->click_through) apply_input_shape(*window);
        return 0;
      },
      0);
}

// A realized window gets a new X window: its input shape must be set again.
void on_realize(GtkWidget*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  guarded(
      "a realize handler",
      [&]() {
        apply_input_shape(*window);
        window->shell->apply_window_theme(*window);
        // Window managers and compositors take the band for a drawn shadow (_GTK_FRAME_EXTENTS):
        // they add none of their own, and place and snap the window by its visible part.
        int m = window->shadow_margin;
        if (m > 0)
          gdk_window_set_shadow_width(gtk_widget_get_window(window->window.get()), m, m, m, m);
        return 0;
      },
      0);
}

// The shadow under a page whose card has this corner radius (the capture bar's).
constexpr double kShadowCornerRadius = 24;
constexpr int kShadowMargin = 24;

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double r) {
  r = std::min({r, width / 2, height / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + width - r, y + height - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// A soft shadow, a little below the card, drawn outside the card only: the card itself is
// translucent, and a shadow under it would darken it.
void draw_shadow(ShellWindow& window, cairo_t* cr) {
  GtkAllocation page{};
  gtk_widget_get_allocation(GTK_WIDGET(window.view.get()), &page);
  GtkAllocation whole{};
  gtk_widget_get_allocation(window.window.get(), &whole);
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, whole.width, whole.height);
  rounded_rectangle(cr, page.x, page.y, page.width, page.height, kShadowCornerRadius);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  constexpr double kOffsetY = 5;
  const int spread = window.shadow_margin - 4;
  // Layers from the widest to the card's own outline add up to a falloff towards the edge.
  for (int grow = spread; grow >= 0; grow -= 2) {
    double alpha = 0.045 * (1.0 - static_cast<double>(grow) / (spread + 2));
    cairo_set_source_rgba(cr, 0.04, 0.04, 0.08, alpha);
    rounded_rectangle(cr, page.x - grow, page.y - grow + kOffsetY, page.width + 2 * grow,
                      page.height + 2 * grow, kShadowCornerRadius + grow);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

// Transparent windows paint nothing of their own but their shadow: the page decides every pixel.
gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  if (window->shadow_margin > 0 && window->view) draw_shadow(*window, cr);
  return FALSE;
}

int scale_of(GtkWidget* widget) {
  int scale = widget != nullptr ? gtk_widget_get_scale_factor(widget) : 1;
  return scale > 0 ? scale : 1;
}

Monitor describe(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale < 1) scale = 1;
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model != nullptr ? model : "";
  m.x = area.x * scale;
  m.y = area.y * scale;
  m.width = static_cast<std::uint32_t>(std::max(0, area.width) * scale);
  m.height = static_cast<std::uint32_t>(std::max(0, area.height) * scale);
  m.scale = scale;
  return m;
}

int logical(double physical, int scale) {
  double value = std::round(physical / scale);
  if (!(value > -2147483648.0)) return value != value ? 0 : INT32_MIN;
  if (value > 2147483647.0) return INT32_MAX;
  return static_cast<int>(value);
}

}  // namespace

ShellWindow* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void GtkShell::report_window_event(ShellWindow& window, WindowEvent& event) {
  // Handlers may create, close or re-register windows; work on copies.
  std::string label = window.label;
  auto handlers = window.handlers;
  for (auto& handler : handlers) {
    if (handler) handler(label, event);
  }
  if (description_.on_window_event) description_.on_window_event(label, event);
}

void GtkShell::forget_window(ShellWindow& window) {
  auto it = windows_.find(window.label);
  if (it == windows_.end() || it->second.get() != &window) return;
  // GTK is still inside this window's destroy signal: release the record when the loop turns.
  auto* record = it->second.release();
  windows_.erase(it);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        delete static_cast<ShellWindow*>(data);
        return G_SOURCE_REMOVE;
      },
      record, nullptr);
}

Status GtkShell::create_window(const WindowSpec& spec) {
  return on_ui([&]() -> Status {
    if (!built_) return fail("the application is not built");
    if (spec.label.empty()) return fail("a window needs a label");
    if (find(spec.label) != nullptr)
      return fail("a window labelled " + spec.label + " already exists");
    auto window = std::make_unique<ShellWindow>();
    window->shell = this;
    window->label = spec.label;
    window->on_navigation = spec.on_navigation;
    window->on_new_window = spec.on_new_window;
    window->on_page_load = spec.on_page_load;
    window->resizable = spec.resizable;
    window->microphone = spec.microphone;
    window->own_web_process = spec.own_web_process;
    window->window = GObjectPtr<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    apply_window_attributes(*window, spec);
    auto view = make_web_view(*window, spec);
    if (!view) {
      gtk_widget_destroy(window->window.get());
      return std::unexpected(view.error());
    }
    window->view = std::move(*view);
    if (int m = window->shadow_margin; m > 0) {
      GtkWidget* page = GTK_WIDGET(window->view.get());
      gtk_widget_set_margin_start(page, m);
      gtk_widget_set_margin_end(page, m);
      gtk_widget_set_margin_top(page, m);
      gtk_widget_set_margin_bottom(page, m);
      window->signals.emplace_back(
          page,
          g_signal_connect(page, "size-allocate", G_CALLBACK(on_page_allocated), window.get()));
    }
    gtk_container_add(GTK_CONTAINER(window->window.get()), GTK_WIDGET(window->view.get()));
    gtk_widget_show(GTK_WIDGET(window->view.get()));
    connect_window_signals(*window);
    ShellWindow& record = *window;
    windows_.emplace(spec.label, std::move(window));
    if (spec.page_focus) gtk_widget_grab_focus(GTK_WIDGET(record.view.get()));
    std::string address = std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/" +
                          (spec.page.starts_with("/") ? spec.page.substr(1) : spec.page);
    webkit_web_view_load_uri(record.view.get(), address.c_str());
    restore_window_state(*this, record);
    // Realizing a window sizes its page: a page whose window starts hidden then lays out at its
    // real size before its first showing, rather than in an empty viewport (the toast measured
    // its pill there, got a negative width and stayed as wide as the bar).
    gtk_widget_realize(record.window.get());
    if (spec.visible) {
      if (spec.focused) {
        gtk_window_present(GTK_WINDOW(record.window.get()));
      } else {
        gtk_widget_show(record.window.get());
      }
    }
    return {};
  });
}

void GtkShell::apply_window_attributes(ShellWindow& window, const WindowSpec& spec) {
  GtkWindow* w = GTK_WINDOW(window.window.get());
  gtk_window_set_title(w, spec.title.c_str());
  int width = std::max(1, static_cast<int>(std::lround(spec.width)));
  int height = std::max(1, static_cast<int>(std::lround(spec.height)));
  gtk_window_set_default_size(w, width, height);
  gtk_window_set_resizable(w, spec.resizable ? TRUE : FALSE);
  // A window that cannot be resized takes its size from its request.
  if (!spec.resizable) gtk_widget_set_size_request(window.window.get(), width, height);
  if (spec.min_width || spec.min_height) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width ? static_cast<int>(std::lround(*spec.min_width)) : 1;
    hints.min_height = spec.min_height ? static_cast<int>(std::lround(*spec.min_height)) : 1;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(w, spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(w, spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(w, spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(w, spec.focused && spec.focusable ? TRUE : FALSE);
  gtk_window_set_accept_focus(w, spec.focusable ? TRUE : FALSE);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window.window.get());
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    // Without a compositing manager an RGBA window shows garbage behind the page; stay opaque.
    if (visual != nullptr && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window.window.get(), visual);
      gtk_widget_set_app_paintable(window.window.get(), TRUE);
      window.transparent = true;
    }
  }
  // An undecorated window that asks for a shadow gets one drawn around its page, where the
  // desktop can show it; window managers give a transparent undecorated window none themselves.
  if (spec.shadow.value_or(false) && !spec.decorations && window.transparent) {
    window.shadow_margin = kShadowMargin;
    gtk_window_set_default_size(w, width + 2 * kShadowMargin, height + 2 * kShadowMargin);
    if (!spec.resizable)
      gtk_widget_set_size_request(window.window.get(), width + 2 * kShadowMargin,
                                  height + 2 * kShadowMargin);
  }
}

void GtkShell::connect_window_signals(ShellWindow& window) {
  GtkWidget* w = window.window.get();
  auto connect = [&](const char* signal, GCallback callback) {
    window.signals.emplace_back(w, g_signal_connect(w, signal, callback, &window));
  };
  connect("focus-in-event", G_CALLBACK(on_focus_in));
  connect("focus-out-event", G_CALLBACK(on_focus_out));
  connect("delete-event", G_CALLBACK(on_delete));
  connect("destroy", G_CALLBACK(on_destroy));
  connect("configure-event", G_CALLBACK(on_configure));
  connect("notify::scale-factor", G_CALLBACK(on_scale_changed));
  connect("realize", G_CALLBACK(on_realize));
  if (window.transparent) connect("draw", G_CALLBACK(on_draw_transparent));
}

bool GtkShell::window_exists(std::string_view label) {
  auto answer = on_ui([&]() -> Result<bool> { return find(label) != nullptr; });
  return answer.value_or(false);
}

Status GtkShell::add_window_event_handler(std::string_view label, WindowEventHandler handler) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    window->handlers.push_back(std::move(handler));
    return {};
  });
}

Status GtkShell::show_window(std::string_view label) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    gtk_widget_show(window->window.get());
    return {};
  });
}

Status GtkShell::hide_window(std::string_view label) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    gtk_widget_hide(window->window.get());
    return {};
  });
}

Status GtkShell::focus_window(std::string_view label) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    GtkWindow* w = GTK_WINDOW(window->window.get());
    if (!gtk_window_get_accept_focus(w)) return fail("window " + window->label + " takes no focus");
    // A press that came through the desktop portal carries the desktop's permission to take the
    // focus: hand it on with the window.
    if (auto token = take_activation_token(*this)) gtk_window_set_startup_id(w, token->c_str());
    // A real timestamp: window managers that prevent focus stealing ignore a request without one.
    gtk_window_present_with_time(w, x11_server_time(gtk_widget_get_window(window->window.get())));
    return {};
  });
}

Status GtkShell::unminimize_window(std::string_view label) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    gtk_window_deiconify(GTK_WINDOW(window->window.get()));
    return {};
  });
}

Result<bool> GtkShell::is_window_visible(std::string_view label) {
  return on_ui([&]() -> Result<bool> {
    ShellWindow* window = find(label);
    if (window == nullptr) return std::unexpected(no_window(label).error());
    return gtk_widget_get_visible(window->window.get()) != FALSE;
  });
}

Status GtkShell::set_window_position(std::string_view label, PhysicalPosition position) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    // GTK 3 places windows in logical pixels; on X11 one scale holds for the whole screen.
    int scale = scale_of(window->window.get());
    gtk_window_move(GTK_WINDOW(window->window.get()),
                    logical(position.x, scale) - window->shadow_margin,
                    logical(position.y, scale) - window->shadow_margin);
    return {};
  });
}

Result<PhysicalPosition> GtkShell::window_corner_position(std::string_view label) {
  return on_ui([&]() -> Result<PhysicalPosition> {
    ShellWindow* window = find(label);
    if (window == nullptr) return std::unexpected(no_window(label).error());
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window->window.get()), &x, &y);
    x += window->shadow_margin;
    y += window->shadow_margin;
    int scale = scale_of(window->window.get());
    return PhysicalPosition{x * scale, y * scale};
  });
}

Status GtkShell::set_window_size(std::string_view label, double width, double height) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 ||
        width > 100000 || height > 100000) {
      return fail("not a window size");
    }
    // Fractions of a logical pixel round up so the page never loses its last row.
    int w = static_cast<int>(std::ceil(width)) + 2 * window->shadow_margin;
    int h = static_cast<int>(std::ceil(height)) + 2 * window->shadow_margin;
    if (!window->resizable) gtk_widget_set_size_request(window->window.get(), w, h);
    gtk_window_resize(GTK_WINDOW(window->window.get()), w, h);
    return {};
  });
}

Status GtkShell::set_window_theme(std::string_view label, WindowTheme theme) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    if (window->theme == theme) return {};
    window->theme = theme;
    // Back to the screen's variant first: GTK sets it again only when the setting changes.
    if (theme == WindowTheme::FollowSystem) {
      apply_appearance();
      if (GdkWindow* surface = gtk_widget_get_window(window->window.get())) {
        gboolean dark = FALSE;
        g_object_get(gtk_widget_get_settings(window->window.get()),
                     "gtk-application-prefer-dark-theme", &dark, nullptr);
        x11_set_theme_variant(surface, dark ? "dark" : nullptr);
      }
    } else {
      apply_window_theme(*window);
    }
    return {};
  });
}

Status GtkShell::set_click_through(std::string_view label, bool ignore_mouse) {
  return on_ui([&]() -> Status {
    ShellWindow* window = find(label);
    if (window == nullptr) return no_window(label);
    window->click_through = ignore_mouse;
    apply_input_shape(*window);
    return {};
  });
}

Result<PhysicalPoint> GtkShell::pointer_location() {
  return on_ui([&]() -> Result<PhysicalPoint> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    int scale = monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    return PhysicalPoint{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
  });
}

Result<std::optional<Monitor>> GtkShell::display_at_point(double x, double y) {
  return on_ui([&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      Monitor m = describe(monitor);
      if (x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width &&
          y < static_cast<double>(m.y) + m.height) {
        return std::optional<Monitor>(m);
      }
    }
    return std::optional<Monitor>();
  });
}

Result<std::optional<Monitor>> GtkShell::primary_display() {
  return on_ui([&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without a configured primary output (Xvfb, many single-screen setups) still
    // have a first monitor, and the user expects the bar there rather than nowhere.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(describe(monitor));
  });
}

}  // namespace murlo::gtk
