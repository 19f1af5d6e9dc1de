// The consent dialog in GTK 3: a message dialog with the optional comment and e-mail fields, the
// text that will be sent behind "Details", and the two answers.
#include "crashreporter/Dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace crashreporter {
namespace {

constexpr int kDefaultWaitSeconds = 600;
constexpr int kMaxWaitSeconds = 600;
constexpr int kIconPoints = 48;
// An icon file is read whole into memory; a bigger one is not an icon.
constexpr off_t kMaxIconBytes = 8 << 20;

// GLib and GTK write their warnings to standard error, which the crash reporter shares with the
// daemon that started it; the dialog's troubles are nobody's business there.
GLogWriterOutput dropLogMessage(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

void silenceGlibLogging() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(dropLogMessage, nullptr, nullptr); });
}

// Opens the display, with standard error closed meanwhile: Xlib prints its own complaints (an
// authorisation refused, a display that went away) straight to the descriptor.
bool openDisplay() {
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  if (null >= 0) close(null);
  // GTK would switch the whole process to the environment's locale, and the crash reporter's
  // own number formatting and parsing with it; the dialog needs no translation.
  gtk_disable_setlocale();
  bool opened = gtk_init_check(nullptr, nullptr) && gdk_display_get_default() != nullptr;
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  return opened;
}

// GTK wants UTF-8 and drops anything else with a warning; what is not valid is shown repaired.
std::string displayable(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string titleText(const DialogRequest& request) {
  return isBlank(request.title) ? std::string(kDialogDefaultTitle) : displayable(request.title);
}

// A host without a description still gets a window that says what it asks.
std::string messageText(const DialogRequest& request) {
  if (!isBlank(request.message)) return displayable(request.message);
  const std::string name = isBlank(request.title) ? "The application" : displayable(request.title);
  return name + " quit unexpectedly. Send a report of the problem to its developers?";
}

// The icon file's bytes, read only from a regular file: the path comes from the host, and a FIFO
// or a device there would block the dialog or feed it without end.
bool readIconFile(const std::string& path, std::vector<unsigned char>& bytes) {
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxIconBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    ok = done > 0;
  }
  close(fd);
  return ok;
}

// Fits the image into a square of `pixels`, keeping its proportions.
void fitIcon(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  int pixels = *static_cast<int*>(data);
  if (width <= 0 || height <= 0) return;
  if (width >= height) {
    gdk_pixbuf_loader_set_size(loader, pixels, std::max(1, height * pixels / width));
  } else {
    gdk_pixbuf_loader_set_size(loader, std::max(1, width * pixels / height), pixels);
  }
}

// The host's icon at `pixels` device pixels, or null when there is none that loads.
GdkPixbuf* loadIcon(const std::string& path, int pixels) {
  std::vector<unsigned char> bytes;
  if (!readIconFile(path, bytes)) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(fitIcon), &pixels);
  bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

struct Window {
  GtkWidget* dialog = nullptr;
  GtkTextView* comment = nullptr;
  GtkEntry* email = nullptr;
  GtkToggleButton* remember = nullptr;
  GtkToggleButton* includeLogs = nullptr;
  GMainLoop* loop = nullptr;
  guint timer = 0;
  bool ended = false;
  DialogResult result;
};

// Takes what the window holds; called once, while its widgets still live.
void finish(Window& w, DialogAnswer answer) {
  if (w.ended) return;
  w.ended = true;
  w.result.answer = answer;
  w.result.remember = gtk_toggle_button_get_active(w.remember);
  if (w.includeLogs != nullptr) w.result.includeLogs = gtk_toggle_button_get_active(w.includeLogs);
  if (w.comment != nullptr) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(w.comment);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    w.result.comment = text;
    g_free(text);
  }
  if (w.email != nullptr) w.result.email = gtk_entry_get_text(w.email);
  g_main_loop_quit(w.loop);
}

void onResponse(GtkDialog*, gint response, gpointer data) {
  // Don't Send, Escape (GtkDialog's close binding) and the window manager's close all come
  // here; only the Send button accepts.
  finish(*static_cast<Window*>(data),
         response == GTK_RESPONSE_ACCEPT ? DialogAnswer::kSend : DialogAnswer::kDontSend);
}

void onDestroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // A window destroyed from outside is closed; its widgets are still there at this signal.
  finish(w, DialogAnswer::kDontSend);
  w.dialog = nullptr;
}

gboolean onWaitEnded(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.timer = 0;
  finish(w, DialogAnswer::kNoAnswer);
  return G_SOURCE_REMOVE;
}

GtkWidget* labelFor(const char* mnemonic, GtkWidget* target) {
  GtkWidget* label = gtk_label_new_with_mnemonic(mnemonic);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), target);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  return label;
}

GtkWidget* scrolled(GtkWidget* child, int minHeight) {
  GtkWidget* frame = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_IN);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(frame), minHeight);
  gtk_container_add(GTK_CONTAINER(frame), child);
  return frame;
}

void build(Window& w, const DialogRequest& request, int scale) {
  w.dialog = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(w.dialog);
  gtk_window_set_title(window, titleText(request).c_str());
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_default_size(window, 520, -1);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(w.dialog));
  gtk_box_set_spacing(GTK_BOX(content), 8);
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);

  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  if (GdkPixbuf* icon = loadIcon(request.iconPath, kIconPoints * scale)) {
    gtk_window_set_icon(window, icon);
    // Drawn at the device's pixels, so a scaled window shows it sharp.
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(icon, scale, nullptr);
    GtkWidget* image = gtk_image_new_from_surface(surface);
    gtk_widget_set_name(image, kDialogIconName);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(top), image, FALSE, FALSE, 0);
    cairo_surface_destroy(surface);
    g_object_unref(icon);
  }
  // Plain text: the host's message is no markup.
  GtkWidget* message = gtk_label_new(messageText(request).c_str());
  gtk_widget_set_name(message, kDialogMessageName);
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_box_pack_start(GTK_BOX(top), message, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), top, FALSE, FALSE, 0);

  if (request.commentField) {
    GtkWidget* comment = gtk_text_view_new();
    gtk_widget_set_name(comment, kDialogCommentName);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(comment), GTK_WRAP_WORD_CHAR);
    // Tab moves on to the next field instead of typing a tab.
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(comment), FALSE);
    w.comment = GTK_TEXT_VIEW(comment);
    gtk_box_pack_start(GTK_BOX(content), labelFor("_Comment", comment), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), scrolled(comment, 80), TRUE, TRUE, 0);
  }
  if (request.emailField) {
    GtkWidget* email = gtk_entry_new();
    gtk_widget_set_name(email, kDialogEmailName);
    gtk_entry_set_input_purpose(GTK_ENTRY(email), GTK_INPUT_PURPOSE_EMAIL);
    gtk_entry_set_text(GTK_ENTRY(email), displayable(request.email).c_str());
    w.email = GTK_ENTRY(email);
    gtk_box_pack_start(GTK_BOX(content), labelFor("_E-mail", email), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), email, FALSE, FALSE, 0);
  }

  GtkWidget* details = gtk_text_view_new();
  gtk_widget_set_name(details, kDialogDetailsName);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(details), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(details), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(details), TRUE);
  std::string detailsText = displayable(request.details);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(details)), detailsText.data(),
                           static_cast<gint>(detailsText.size()));
  GtkWidget* expander = gtk_expander_new_with_mnemonic("De_tails");
  gtk_container_add(GTK_CONTAINER(expander), scrolled(details, 200));
  gtk_box_pack_start(GTK_BOX(content), expander, FALSE, FALSE, 0);

  if (request.offerLogs) {
    GtkWidget* logs = gtk_check_button_new_with_mnemonic("Include diagnostic _logs");
    gtk_widget_set_name(logs, kDialogIncludeLogsName);
    w.includeLogs = GTK_TOGGLE_BUTTON(logs);
    gtk_box_pack_start(GTK_BOX(content), logs, FALSE, FALSE, 0);
  }
  GtkWidget* remember = gtk_check_button_new_with_mnemonic("_Remember my choice");
  gtk_widget_set_name(remember, kDialogRememberName);
  w.remember = GTK_TOGGLE_BUTTON(remember);
  gtk_box_pack_start(GTK_BOX(content), remember, FALSE, FALSE, 0);

  GtkWidget* dontSend =
      gtk_dialog_add_button(GTK_DIALOG(w.dialog), "_Don't Send", GTK_RESPONSE_REJECT);
  gtk_widget_set_name(dontSend, kDialogDontSendName);
  GtkWidget* send = gtk_dialog_add_button(GTK_DIALOG(w.dialog), "_Send", GTK_RESPONSE_ACCEPT);
  gtk_widget_set_name(send, kDialogSendName);
  gtk_dialog_set_default_response(GTK_DIALOG(w.dialog), GTK_RESPONSE_ACCEPT);

  gtk_widget_show_all(content);
  if (w.comment != nullptr) gtk_widget_grab_focus(GTK_WIDGET(w.comment));
}

}  // namespace

DialogResult runDialog(const DialogRequest& request) {
  silenceGlibLogging();
  if (!openDisplay()) return DialogResult{};
  int scale = request.scale >= 1 && request.scale <= 3 ? request.scale : 1;
  int waitSeconds = request.waitSeconds >= 1 && request.waitSeconds <= kMaxWaitSeconds
                        ? request.waitSeconds
                        : kDefaultWaitSeconds;
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  // Every window and its text at the host's factor (other backends take the output's scale).
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_window_scale(display, scale);
#endif

  Window w;
  w.result.email = request.email;
  w.loop = g_main_loop_new(nullptr, FALSE);
  build(w, request, scale);
  g_signal_connect(w.dialog, "response", G_CALLBACK(onResponse), &w);
  g_signal_connect(w.dialog, "destroy", G_CALLBACK(onDestroy), &w);
  w.timer = g_timeout_add_seconds(static_cast<guint>(waitSeconds), onWaitEnded, &w);
  gtk_window_present(GTK_WINDOW(w.dialog));
  g_main_loop_run(w.loop);

  if (w.timer != 0) g_source_remove(w.timer);
  if (w.dialog != nullptr) {
    g_signal_handlers_disconnect_by_data(w.dialog, &w);
    gtk_widget_destroy(w.dialog);
  }
  // Lets the server take the window down before the caller goes on.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_flush(display);
  g_main_loop_unref(w.loop);
  return w.result;
}

}  // namespace crashreporter
