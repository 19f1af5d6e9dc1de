// The consent dialog in GTK 3, laid out as the GNOME guidelines lay out such a question: the
// application's icon beside a headline, the host's message, where the report goes and when the
// crash was; the optional comment and e-mail fields; behind "Details" every file that goes with
// its size and the text as sent; Send as the suggested and default answer.
//
// Texts follow the environment's language (the catalogues in the crash reporter's bundle) on the
// dialog's thread alone: the process keeps the C locale, its numbers among them.
#include "crashreporter/Dialog.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#define GETTEXT_PACKAGE "zelto-crash-reporter"
#include <glib/gi18n-lib.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/storage/Bundle.h"

namespace crashreporter {
namespace {

constexpr int kDefaultWaitSeconds = 600;
constexpr int kMaxWaitSeconds = 600;
constexpr int kIconPoints = 48;
constexpr int kWidthPoints = 520;
// The least of the report's text that Details shows, however little room the screen leaves.
constexpr int kMinDetailsPoints = 60;
// An older crash than this is dated in the window: a report asked about at a later start.
constexpr int64_t kJustNowSeconds = 300;
// An icon file is read whole into memory; a bigger one is not an icon.
constexpr off_t kMaxIconBytes = 8 << 20;

static_assert(std::string_view(GETTEXT_PACKAGE) == kDialogTextDomain);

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
  // own number formatting and parsing with it; the texts get theirs from LanguageScope.
  gtk_disable_setlocale();
  bool opened = gtk_init_check(nullptr, nullptr) && gdk_display_get_default() != nullptr;
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  return opened;
}

// The environment's language for messages on this thread while it lives, the process's locale
// untouched. An environment locale that is not installed still lets LANGUAGE choose.
class LanguageScope {
 public:
  explicit LanguageScope(const std::string& folder) {
    if (!folder.empty()) bindtextdomain(GETTEXT_PACKAGE, folder.c_str());
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    locale_t base = duplocale(LC_GLOBAL_LOCALE);
    if (base == nullptr) return;
    locale_t made = newlocale(LC_MESSAGES_MASK, "", base);
    if (made == nullptr) made = newlocale(LC_MESSAGES_MASK, "C.UTF-8", base);
    if (made == nullptr) {
      freelocale(base);
      return;
    }
    made_ = made;
    previous_ = uselocale(made_);
  }
  ~LanguageScope() {
    if (made_ == nullptr) return;
    uselocale(previous_);
    freelocale(made_);
  }
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  locale_t made_ = nullptr;
  locale_t previous_ = nullptr;
};

std::string localeFolderOf(const DialogRequest& request) {
  if (!request.localeFolder.empty()) return request.localeFolder;
  const auto bundle = platform::Bundle::main();
  return bundle ? bundle->resourcesFolder() + "/locale" : std::string();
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

// A translated format with one text in it; the catalogues are checked to keep their formats.
std::string format(const char* translated, const std::string& value) {
  gchar* text = g_strdup_printf(translated, value.c_str());
  std::string result(text);
  g_free(text);
  return result;
}

// The application as the window names it: the name the host gives its crash dialog (its display
// name unless it chose another), else its executable's.
std::string appNameOf(const DialogRequest& request) {
  if (!isBlank(request.title)) return displayable(request.title);
  if (!isBlank(request.appName)) return displayable(request.appName);
  return {};
}

std::string titleText(const DialogRequest& request) {
  const std::string app = appNameOf(request);
  return app.empty() ? std::string(_("Crash Report")) : app;
}

std::string headlineText(const DialogRequest& request) {
  const std::string app = appNameOf(request);
  return app.empty() ? std::string(_("The application quit unexpectedly"))
                     : format(_("%s quit unexpectedly"), app);
}

// A host without a description still gets a window that says what it asks.
std::string messageText(const DialogRequest& request) {
  if (!isBlank(request.message)) return displayable(request.message);
  return _("Send a report of the problem to its developers?");
}

// "12.3 kB (12345 bytes)" in full, "12.3 kB" short; the digits in the C locale.
std::string sizeText(uint64_t bytes, bool full = true) {
  gchar* text = g_format_size_full(bytes, full ? G_FORMAT_SIZE_LONG_FORMAT : G_FORMAT_SIZE_DEFAULT);
  std::string result(text);
  g_free(text);
  return result;
}

uint64_t logBytes(const DialogRequest& request) {
  uint64_t total = 0;
  for (const auto& part : request.parts) {
    if (part.kind == PartKind::kLog) total += part.bytes;
  }
  return total;
}

bool hasLogs(const DialogRequest& request) {
  return std::any_of(request.parts.begin(), request.parts.end(),
                     [](const DialogPart& p) { return p.kind == PartKind::kLog; });
}

// The crash's local time when it was not just now, else nothing.
std::string crashTimeText(const DialogRequest& request) {
  if (request.crashTime <= 0) return {};
  const int64_t now = request.now > 0 ? request.now : static_cast<int64_t>(std::time(nullptr));
  const int64_t age = now - request.crashTime;
  if (age < kJustNowSeconds && age > -kJustNowSeconds) return {};
  const std::time_t when = static_cast<std::time_t>(request.crashTime);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  char text[128];
  // TRANSLATORS: strftime(3) format of the crash's date and time, in digits.
  const size_t length =
      std::strftime(text, sizeof text, C_("crash time", "%Y-%m-%d %H:%M"), &local);
  if (length == 0) return {};
  return format(_("It happened on %s."), std::string(text, length));
}

// The bundle identifier as an icon name: nothing that could step out of the theme's folders.
bool isIconName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_';
         });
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

// The host's icon file at `pixels` device pixels: PNG, SVG, or an .icns holding PNG data, as
// the loaders recognise the bytes. Null when there is none that loads.
GdkPixbuf* loadIconFile(const std::string& path, int pixels) {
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

GdkPixbuf* themeIcon(const char* name, int scale) {
  return gtk_icon_theme_load_icon_for_scale(gtk_icon_theme_get_default(), name, kIconPoints, scale,
                                            GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
}

// The host's icon, else the desktop's icon theme's for its bundle identifier, else the theme's
// icon for any application.
GdkPixbuf* loadIcon(const DialogRequest& request, int scale) {
  if (GdkPixbuf* icon = loadIconFile(request.iconPath, kIconPoints * scale)) return icon;
  if (isIconName(request.bundleIdentifier)) {
    if (GdkPixbuf* icon = themeIcon(request.bundleIdentifier.c_str(), scale)) return icon;
  }
  return themeIcon("application-x-executable", scale);
}

// The desktop's scale (GDK_SCALE, or the settings daemon's), read once: the dialog sets the
// display's own afterwards.
int desktopScale(GdkDisplay* display) {
  static int scale = 0;
  if (scale == 0) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    scale = monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  }
  return scale;
}

struct Window {
  const DialogRequest* request = nullptr;
  GtkWidget* dialog = nullptr;
  GtkTextView* comment = nullptr;
  GtkEntry* email = nullptr;
  GtkToggleButton* remember = nullptr;
  GtkToggleButton* includeLogs = nullptr;
  GtkWidget* expander = nullptr;
  GtkScrolledWindow* detailsFrame = nullptr;
  GtkTextBuffer* details = nullptr;
  int fieldsChars = 0;      // the fields' text at the start of `details`
  int collapsedHeight = 0;  // set as Details open: the window is centred again once it grew
  std::vector<GtkWidget*> logRows;
  GtkLabel* summarySize = nullptr;
  GMainLoop* loop = nullptr;
  guint timer = 0;
  bool ended = false;
  DialogResult result;
};

std::string commentOf(const Window& w) {
  if (w.comment == nullptr) return {};
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(w.comment);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string result(text);
  g_free(text);
  return result;
}

std::string emailOf(const Window& w) {
  return w.email != nullptr ? std::string(gtk_entry_get_text(w.email)) : w.request->email;
}

// Takes what the window holds; called once, while its widgets still live.
void finish(Window& w, DialogAnswer answer) {
  if (w.ended) return;
  w.ended = true;
  w.result.answer = answer;
  w.result.remember = gtk_toggle_button_get_active(w.remember);
  if (w.includeLogs != nullptr) w.result.includeLogs = gtk_toggle_button_get_active(w.includeLogs);
  w.result.comment = commentOf(w);
  w.result.email = emailOf(w);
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

// The fields at the top of Details, and the summary's size, as they go with what the user has
// typed so far.
void showFields(Window& w) {
  if (w.summarySize != nullptr && w.request->summaryBytes) {
    const uint64_t bytes = w.request->summaryBytes(commentOf(w), emailOf(w));
    gtk_label_set_text(w.summarySize, sizeText(bytes).c_str());
  }
  if (!w.request->fieldsText) return;
  const std::string fields = displayable(w.request->fieldsText(commentOf(w), emailOf(w))) + "\n";
  GtkTextIter start, end;
  gtk_text_buffer_get_iter_at_offset(w.details, &start, 0);
  gtk_text_buffer_get_iter_at_offset(w.details, &end, w.fieldsChars);
  gtk_text_buffer_delete(w.details, &start, &end);
  gtk_text_buffer_insert(w.details, &start, fields.data(), static_cast<gint>(fields.size()));
  w.fieldsChars =
      static_cast<int>(g_utf8_strlen(fields.data(), static_cast<gssize>(fields.size())));
}

void onTyped(gpointer, gpointer data) { showFields(*static_cast<Window*>(data)); }

void onLogsToggled(GtkToggleButton* button, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  for (GtkWidget* row : w.logRows)
    gtk_widget_set_visible(row, gtk_toggle_button_get_active(button));
}

GdkRectangle workareaOf(GtkWidget* widget) {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkMonitor* monitor = window != nullptr ? gdk_display_get_monitor_at_window(display, window)
                                          : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Opening Details must not push the window off the screen: its content gets the height that is
// left, and scrolls within it.
void onExpanded(GObject*, GParamSpec*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  GtkWindow* window = GTK_WINDOW(w.dialog);
  if (!gtk_expander_get_expanded(GTK_EXPANDER(w.expander))) {
    gtk_window_resize(window, kWidthPoints, 1);  // back to the collapsed height
    return;
  }
  const GdkRectangle area = workareaOf(w.dialog);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // A window manager's frame and the expander's spacing take some of what is left, and a tenth
  // of the screen stays free around the window.
  constexpr int kFrameAndSpacing = 48;
  const int room = area.height > 0 ? area.height * 9 / 10 - height - kFrameAndSpacing : 300;
  const int maximum = std::max(kMinDetailsPoints, room);
  gtk_scrolled_window_set_min_content_height(w.detailsFrame, std::min(300, maximum));
  gtk_scrolled_window_set_max_content_height(w.detailsFrame, maximum);
  w.collapsedHeight = height;
}

// Keeps the whole window, a window manager's frame included, on its monitor as it grows or
// shrinks, centred where it would not fit.
void onSizeAllocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return;
  const GdkRectangle area = workareaOf(widget);
  if (area.height <= 0) return;
  // The frame as it is on the server; the window's own position is GTK's guess under a manager.
  GdkRectangle frame;
  gdk_window_get_frame_extents(window, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // The frame around the size the window takes now, which the server may not have yet.
  const int frameWidth = width + std::max(0, frame.width - gdk_window_get_width(window));
  const int frameHeight = height + std::max(0, frame.height - gdk_window_get_height(window));
  int x = frame.x, y = frame.y;
  // Opened Details grow the window downwards; centred again, it keeps a margin to the edges.
  const bool grown = w.collapsedHeight > 0 && height > w.collapsedHeight;
  if (grown) w.collapsedHeight = 0;
  if (grown || y < area.y || y + frameHeight > area.y + area.height) {
    y = area.y + std::max(0, (area.height - frameHeight) / 2);
  }
  if (x < area.x || x + frameWidth > area.x + area.width) {
    x = area.x + std::max(0, (area.width - frameWidth) / 2);
  }
  if (x != frame.x || y != frame.y) gtk_window_move(GTK_WINDOW(widget), x, y);
}

void nameForAccessibility(GtkWidget* widget, const std::string& name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name.c_str());
}

// A label's text without its mnemonic's underscore.
std::string withoutMnemonic(const char* label) {
  std::string text;
  for (const char* c = label; *c != '\0'; ++c) {
    if (*c == '_' && c[1] != '\0') ++c;
    text += *c;
  }
  return text;
}

GtkWidget* labelFor(const char* mnemonic, GtkWidget* target) {
  GtkWidget* label = gtk_label_new_with_mnemonic(mnemonic);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), target);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  nameForAccessibility(target, withoutMnemonic(mnemonic));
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

// Plain text, never markup: the host's texts are shown as they are.
GtkWidget* textLabel(const std::string& text, const char* name) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_name(label, name);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  return label;
}

void styleHeadline(GtkWidget* label) {
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(attributes, pango_attr_scale_new(1.2));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
}

void styleDim(GtkWidget* label) {
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
}

const char* partName(PartKind kind) {
  switch (kind) {
    case PartKind::kReport:
      return _("Report (the text below)");
    case PartKind::kMinidump:
      return _("Memory dump");
    case PartKind::kLog:
      return _("Diagnostic log");
    case PartKind::kSummary:
      return _("Crash summary for the server");
  }
  return "";
}

// Every file that goes, with its size as the server receives it; the logs' rows show while
// their box is ticked.
GtkWidget* partsList(Window& w, const DialogRequest& request) {
  GtkWidget* grid = gtk_grid_new();
  gtk_widget_set_name(grid, kDialogPartsName);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_grid_set_row_spacing(GTK_GRID(grid), 2);
  nameForAccessibility(grid, _("Files sent with the report"));
  int row = 0;
  for (const auto& part : request.parts) {
    GtkWidget* kind = gtk_label_new(partName(part.kind));
    GtkWidget* file = gtk_label_new(displayable(part.filename).c_str());
    GtkWidget* size = gtk_label_new(sizeText(part.bytes).c_str());
    gtk_label_set_ellipsize(GTK_LABEL(file), PANGO_ELLIPSIZE_MIDDLE);
    gtk_widget_set_hexpand(file, TRUE);
    for (GtkWidget* cell : {kind, file, size}) gtk_label_set_xalign(GTK_LABEL(cell), 0);
    styleDim(file);
    gtk_grid_attach(GTK_GRID(grid), kind, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), file, 1, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), size, 2, row, 1, 1);
    ++row;
    std::vector<GtkWidget*> cells = {kind, file, size};
    if (part.kind == PartKind::kMinidump) {
      GtkWidget* holds = textLabel(_("It holds every thread's registers and stack memory, which "
                                     "can contain parts of what the application was working on, "
                                     "the loaded modules, the process's memory map and its "
                                     "command line."),
                                   "zcr-minidump-holds");
      gtk_label_set_max_width_chars(GTK_LABEL(holds), 70);
      styleDim(holds);
      gtk_grid_attach(GTK_GRID(grid), holds, 0, row++, 3, 1);
    }
    if (part.kind == PartKind::kLog) w.logRows.insert(w.logRows.end(), cells.begin(), cells.end());
    if (part.kind == PartKind::kSummary) w.summarySize = GTK_LABEL(size);
  }
  return grid;
}

void build(Window& w, const DialogRequest& request, int scale) {
  w.dialog = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(w.dialog);
  gtk_window_set_title(window, titleText(request).c_str());
  // The window's class names the application, so the desktop groups it with the application.
  const std::string app = appNameOf(request);
  if (!app.empty()) {
    const std::string instance = isIconName(request.bundleIdentifier) ? request.bundleIdentifier
                                 : isBlank(request.appName)           ? app
                                                            : displayable(request.appName);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(window, instance.c_str(), app.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_default_size(window, kWidthPoints, -1);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(w.dialog));
  gtk_box_set_spacing(GTK_BOX(content), 8);
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);

  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  // The wrapped texts are measured at the window's width, not at their narrowest, so the
  // window is as tall as they are there.
  gtk_widget_set_size_request(top, kWidthPoints - 2 * 12, -1);
  if (GdkPixbuf* icon = loadIcon(request, scale)) {
    gtk_window_set_icon(window, icon);
    // Drawn at the device's pixels, so a scaled window shows it sharp.
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(icon, scale, nullptr);
    GtkWidget* image = gtk_image_new_from_surface(surface);
    gtk_widget_set_name(image, kDialogIconName);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    nameForAccessibility(
        image, app.empty() ? std::string(_("Application icon")) : format(_("%s icon"), app));
    gtk_box_pack_start(GTK_BOX(top), image, FALSE, FALSE, 0);
    cairo_surface_destroy(surface);
    g_object_unref(icon);
  }
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* headline = textLabel(headlineText(request), kDialogHeadlineName);
  styleHeadline(headline);
  gtk_box_pack_start(GTK_BOX(texts), headline, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), textLabel(messageText(request), kDialogMessageName), FALSE,
                     FALSE, 0);
  if (!isBlank(request.destination)) {
    GtkWidget* destination =
        textLabel(format(_("The report goes to %s."), displayable(request.destination)),
                  kDialogDestinationName);
    styleDim(destination);
    gtk_box_pack_start(GTK_BOX(texts), destination, FALSE, FALSE, 0);
  }
  const std::string when = crashTimeText(request);
  if (!when.empty()) {
    GtkWidget* time = textLabel(when, kDialogTimeName);
    styleDim(time);
    gtk_box_pack_start(GTK_BOX(texts), time, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(top), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), top, FALSE, FALSE, 0);

  if (request.commentField) {
    GtkWidget* comment = gtk_text_view_new();
    gtk_widget_set_name(comment, kDialogCommentName);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(comment), GTK_WRAP_WORD_CHAR);
    // Tab moves on to the next field instead of typing a tab.
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(comment), FALSE);
    w.comment = GTK_TEXT_VIEW(comment);
    gtk_box_pack_start(GTK_BOX(content), labelFor(_("_Comment"), comment), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), scrolled(comment, 80), FALSE, FALSE, 0);
  }
  if (request.emailField) {
    GtkWidget* email = gtk_entry_new();
    gtk_widget_set_name(email, kDialogEmailName);
    gtk_entry_set_input_purpose(GTK_ENTRY(email), GTK_INPUT_PURPOSE_EMAIL);
    gtk_entry_set_text(GTK_ENTRY(email), displayable(request.email).c_str());
    w.email = GTK_ENTRY(email);
    gtk_box_pack_start(GTK_BOX(content), labelFor(_("_E-mail"), email), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), email, FALSE, FALSE, 0);
  }

  GtkWidget* inside = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  if (!request.parts.empty()) {
    gtk_box_pack_start(GTK_BOX(inside), partsList(w, request), FALSE, FALSE, 0);
  }
  GtkWidget* details = gtk_text_view_new();
  gtk_widget_set_name(details, kDialogDetailsName);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(details), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(details), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(details), TRUE);
  // Long frame lines wrap: the window keeps its width.
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(details), GTK_WRAP_WORD_CHAR);
  nameForAccessibility(details, _("Text sent with the report"));
  w.details = gtk_text_view_get_buffer(GTK_TEXT_VIEW(details));
  std::string reportText = displayable(request.details);
  gtk_text_buffer_set_text(w.details, reportText.data(), static_cast<gint>(reportText.size()));
  showFields(w);
  GtkWidget* border = gtk_frame_new(nullptr);
  gtk_container_add(GTK_CONTAINER(border), details);
  gtk_box_pack_start(GTK_BOX(inside), border, TRUE, TRUE, 0);
  // The parts and the text scroll as one, so the text keeps its room on a small screen.
  GtkWidget* frame = scrolled(inside, kMinDetailsPoints);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_NONE);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  w.detailsFrame = GTK_SCROLLED_WINDOW(frame);
  gtk_scrolled_window_set_propagate_natural_height(w.detailsFrame, TRUE);
  w.expander = gtk_expander_new_with_mnemonic(_("De_tails"));
  gtk_widget_set_name(w.expander, kDialogExpanderName);
  gtk_container_add(GTK_CONTAINER(w.expander), frame);
  g_signal_connect(w.expander, "notify::expanded", G_CALLBACK(onExpanded), &w);
  gtk_box_pack_start(GTK_BOX(content), w.expander, FALSE, FALSE, 0);
  if (w.comment != nullptr) {
    g_signal_connect(gtk_text_view_get_buffer(w.comment), "changed", G_CALLBACK(onTyped), &w);
  }
  if (w.email != nullptr) g_signal_connect(w.email, "changed", G_CALLBACK(onTyped), &w);

  // Offered only when there are logs to send, with how much they are.
  if (hasLogs(request)) {
    const std::string label =
        format(_("Include diagnostic _logs (%s)"), sizeText(logBytes(request), false));
    GtkWidget* logs = gtk_check_button_new_with_mnemonic(label.c_str());
    gtk_widget_set_name(logs, kDialogIncludeLogsName);
    w.includeLogs = GTK_TOGGLE_BUTTON(logs);
    g_signal_connect(logs, "toggled", G_CALLBACK(onLogsToggled), &w);
    gtk_box_pack_start(GTK_BOX(content), logs, FALSE, FALSE, 0);
  }
  GtkWidget* remember = gtk_check_button_new_with_mnemonic(_("_Remember my choice"));
  gtk_widget_set_name(remember, kDialogRememberName);
  w.remember = GTK_TOGGLE_BUTTON(remember);
  gtk_box_pack_start(GTK_BOX(content), remember, FALSE, FALSE, 0);

  GtkWidget* dontSend =
      gtk_dialog_add_button(GTK_DIALOG(w.dialog), _("_Don't Send"), GTK_RESPONSE_REJECT);
  gtk_widget_set_name(dontSend, kDialogDontSendName);
  GtkWidget* send = gtk_dialog_add_button(GTK_DIALOG(w.dialog), _("_Send"), GTK_RESPONSE_ACCEPT);
  gtk_widget_set_name(send, kDialogSendName);
  gtk_style_context_add_class(gtk_widget_get_style_context(send), "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(w.dialog), GTK_RESPONSE_ACCEPT);

  gtk_widget_show_all(content);
  for (GtkWidget* row : w.logRows) gtk_widget_hide(row);  // until the logs are ticked
  if (w.comment != nullptr) gtk_widget_grab_focus(GTK_WIDGET(w.comment));
  g_signal_connect(w.dialog, "size-allocate", G_CALLBACK(onSizeAllocate), &w);
}

}  // namespace

DialogResult runDialog(const DialogRequest& request) {
  silenceGlibLogging();
  if (!openDisplay()) return DialogResult{};
  LanguageScope language(localeFolderOf(request));
  int scale = request.scale >= 1 && request.scale <= 3 ? request.scale : 1;
  int waitSeconds = request.waitSeconds >= 1 && request.waitSeconds <= kMaxWaitSeconds
                        ? request.waitSeconds
                        : kDefaultWaitSeconds;
  GdkDisplay* display = gdk_display_get_default();
  scale = std::max(scale, desktopScale(display));
#ifdef GDK_WINDOWING_X11
  // Every window and its text at the larger of the host's factor and the desktop's (other
  // backends take the output's scale).
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_window_scale(display, scale);
#endif

  Window w;
  w.request = &request;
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
    if (w.email != nullptr) g_signal_handlers_disconnect_by_data(w.email, &w);
    if (w.comment != nullptr) {
      g_signal_handlers_disconnect_by_data(gtk_text_view_get_buffer(w.comment), &w);
    }
    if (w.expander != nullptr) g_signal_handlers_disconnect_by_data(w.expander, &w);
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
