// What a consent dialog on the screen shows, as JSON, for the tests: title, texts, fields, parts,
// focus, scale, size, frame, window class and accessible names. Used by the dialog's driver and
// by the GTK module the end-to-end tests load into the crash reporter.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "crashreporter/Dialog.h"

namespace zcrtest {

using nlohmann::json;
using namespace crashreporter;

inline GtkWidget* findNamed(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  struct Search {
    const char* name;
    GtkWidget** found;
  } search{name, &found};
  // forall, not foreach: the dialog's buttons are internal children.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (*s->found == nullptr) *s->found = findNamed(child, s->name);
      },
      &search);
  return found;
}

inline std::string textOf(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string result(text);
  g_free(text);
  return result;
}

inline std::string labelText(GtkWidget* widget) {
  return GTK_IS_LABEL(widget) ? gtk_label_get_text(GTK_LABEL(widget)) : "";
}

// Every widget a user reaches or reads with a screen reader: its accessible name and role.
inline void collectAccessible(GtkWidget* widget, json& out) {
  if (!gtk_widget_get_visible(widget)) return;
  const bool control = gtk_widget_get_can_focus(widget) || GTK_IS_IMAGE(widget);
  if (control && !GTK_IS_SCROLLED_WINDOW(widget)) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    const char* name = atk_object_get_name(accessible);
    out.push_back({{"widget", gtk_widget_get_name(widget)},
                   {"type", G_OBJECT_TYPE_NAME(widget)},
                   {"role", atk_role_get_name(atk_object_get_role(accessible))},
                   {"name", name ? name : ""}});
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          collectAccessible(child, *static_cast<json*>(data));
        },
        &out);
  }
}

// The parts list as rows of its cells' texts, the visible ones only.
inline json partsRows(GtkWidget* grid) {
  json rows = json::array();
  for (int row = 0;; ++row) {
    GtkWidget* first = gtk_grid_get_child_at(GTK_GRID(grid), 0, row);
    if (first == nullptr) break;
    if (!gtk_widget_get_visible(first)) continue;
    json cells = json::array();
    for (int column = 0; column < 3; ++column) {
      GtkWidget* cell = gtk_grid_get_child_at(GTK_GRID(grid), column, row);
      if (cell != nullptr && (column == 0 || cell != first)) cells.push_back(labelText(cell));
    }
    rows.push_back(cells);
  }
  return rows;
}

inline json describe(GtkWindow* window) {
  GtkWidget* top = GTK_WIDGET(window);
  json d;
  GdkWindow* gdkWindow = gtk_widget_get_window(top);
  d["xid"] = GDK_WINDOW_XID(gdkWindow);
  d["title"] = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
  d["scale"] = gtk_widget_get_scale_factor(top);
  d["width"] = gtk_widget_get_allocated_width(top);
  d["height"] = gtk_widget_get_allocated_height(top);
  // Where the window is on the screen, a window manager's frame included, in the server's pixels.
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdkWindow, &frame);
  const int scale = gtk_widget_get_scale_factor(top);
  d["frame"] = {frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
  XClassHint hint{};
  if (XGetClassHint(GDK_WINDOW_XDISPLAY(gdkWindow), GDK_WINDOW_XID(gdkWindow), &hint)) {
    d["class"] = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  GtkWidget* focus = gtk_window_get_focus(window);
  d["focus"] = focus ? gtk_widget_get_name(focus) : "";
  d["default"] = static_cast<bool>(gtk_widget_has_default(findNamed(top, kDialogSendName)));
  d["windowIcon"] = gtk_window_get_icon(window) != nullptr;
  for (const char* name :
       {kDialogHeadlineName, kDialogMessageName, kDialogDestinationName, kDialogTimeName}) {
    if (GtkWidget* w = findNamed(top, name)) d[name] = labelText(w);
  }
  if (GtkWidget* w = findNamed(top, kDialogMessageName)) d["message"] = labelText(w);
  if (GtkWidget* w = findNamed(top, kDialogIconName)) {
    cairo_surface_t* surface = nullptr;
    g_object_get(w, "surface", &surface, nullptr);
    d["iconPixels"] = surface ? cairo_image_surface_get_width(surface) : 0;
    if (surface) {
      // The colour at the icon's centre tells the tests' one-colour icons apart.
      cairo_surface_flush(surface);
      const int width = cairo_image_surface_get_width(surface);
      const int height = cairo_image_surface_get_height(surface);
      const unsigned char* row = cairo_image_surface_get_data(surface) +
                                 (height / 2) * cairo_image_surface_get_stride(surface);
      const uint32_t argb = reinterpret_cast<const uint32_t*>(row)[width / 2];
      char colour[8];
      std::snprintf(colour, sizeof colour, "#%06x", argb & 0xffffff);
      d["iconColour"] = colour;
      cairo_surface_destroy(surface);
    }
  }
  if (GtkWidget* w = findNamed(top, kDialogCommentName)) d["comment"] = textOf(GTK_TEXT_VIEW(w));
  if (GtkWidget* w = findNamed(top, kDialogEmailName))
    d["email"] = gtk_entry_get_text(GTK_ENTRY(w));
  if (GtkWidget* w = findNamed(top, kDialogDetailsName)) d["details"] = textOf(GTK_TEXT_VIEW(w));
  if (GtkWidget* w = findNamed(top, kDialogPartsName)) d["parts"] = partsRows(w);
  if (GtkWidget* w = findNamed(top, kDialogExpanderName)) {
    d["expanded"] = static_cast<bool>(gtk_expander_get_expanded(GTK_EXPANDER(w)));
    d["expanderLabel"] = gtk_expander_get_label(GTK_EXPANDER(w));
  }
  for (const char* name : {kDialogIncludeLogsName, kDialogRememberName}) {
    if (GtkWidget* w = findNamed(top, name)) {
      d[name] = {{"label", gtk_button_get_label(GTK_BUTTON(w))},
                 {"active", static_cast<bool>(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)))}};
    }
  }
  for (const char* name : {kDialogSendName, kDialogDontSendName}) {
    if (GtkWidget* w = findNamed(top, name)) d[name] = gtk_button_get_label(GTK_BUTTON(w));
  }
  if (GtkWidget* w = findNamed(top, kDialogSendName)) {
    d["sendSuggested"] = static_cast<bool>(
        gtk_style_context_has_class(gtk_widget_get_style_context(w), "suggested-action"));
  }
  json accessible = json::array();
  collectAccessible(top, accessible);
  d["accessible"] = accessible;
  return d;
}

inline void writeDescription(GtkWindow* window, const std::string& path) {
  std::string temporary = path + ".tmp";
  std::ofstream(temporary) << describe(window).dump(2) << "\n";
  std::rename(temporary.c_str(), path.c_str());
}

// Where the description goes: <path> once the window is drawn, <path>.now on a SIGUSR1.
inline std::string describePath;

// Describes the window once its first frame is painted and on the server, so what a test sees
// there (a screenshot, keys) meets a finished window.
inline void describeAfterPaint(GdkFrameClock* clock, gpointer data) {
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(describeAfterPaint), data);
  auto* window = GTK_WINDOW(data);
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
  writeDescription(window, describePath);
}

// The dialog shown now, described again on request once what the keys changed is drawn.
inline gboolean describeAgain(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
      while (gtk_events_pending()) gtk_main_iteration();
      writeDescription(window, describePath + ".now");
    }
  }
  g_list_free(toplevels);
  return G_SOURCE_CONTINUE;
}

// Polls for the dialog's window until it is mapped.
inline gboolean watchForWindow(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* shown = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window))) shown = window;
  }
  g_list_free(toplevels);
  if (shown == nullptr) return G_SOURCE_CONTINUE;
  GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(GTK_WIDGET(shown)));
  g_signal_connect_after(clock, "after-paint", G_CALLBACK(describeAfterPaint), shown);
  gtk_widget_queue_draw(GTK_WIDGET(shown));
  return G_SOURCE_REMOVE;
}

}  // namespace zcrtest
