// ct-pin-prompt: the window in which the owner types the Corsanth Hello PIN. Started only by
// the agent's dialog layer, installed execute-only so that no other program of the owner
// can read its memory. It has no texts of its own: the first line on standard input gives
// the window, each later line answers an entry (see ct-platform/os/pin_prompt.hpp).
// Entries leave as binary records on standard output and are cleared from the fields at
// once. GTK runs on the main thread only.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/secret.hpp"
#include "ct-platform/os/pin_prompt.hpp"
#include "ct-platform/os/process_setup.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GTK keeps its caches until exit; the leak report at exit would only be noise.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

namespace os = ct::platform::os;

constexpr std::size_t kMaxLine = 256 * 1024;

struct Window {
    GtkWidget* window = nullptr;
    GtkWidget* first = nullptr;
    GtkWidget* second = nullptr;  // enrolment only
    GtkWidget* message = nullptr;
    GtkWidget* ok = nullptr;
    std::string input;  // answers not yet complete
    bool waiting = false;
};

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(1, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One record: kind, two-byte length, bytes. Built in wiped storage.
bool send_record(char kind, std::string_view bytes) {
    if (bytes.size() > 0xFFFF)
        bytes = bytes.substr(0, 0xFFFF);
    ct::base::SecretString record;
    record.append(std::string_view(&kind, 1));
    const char length[2] = {static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xFF)};
    record.append(std::string_view(length, 2));
    record.append(bytes);
    return write_all(record.view());
}

// Sends a field's text and clears the field (GTK zeroes the text it deletes).
bool send_field(char kind, GtkWidget* entry) {
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    const bool sent = send_record(kind, text ? std::string_view(text) : std::string_view());
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    return sent;
}

void set_waiting(Window& w, bool waiting) {
    w.waiting = waiting;
    gtk_widget_set_sensitive(w.first, !waiting);
    if (w.second)
        gtk_widget_set_sensitive(w.second, !waiting);
    gtk_widget_set_sensitive(w.ok, !waiting);
    if (!waiting)
        gtk_widget_grab_focus(w.first);
}

void on_ok(GtkWidget*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (w.waiting)
        return;
    bool sent = send_field(os::kPinEntryRecord, w.first);
    if (w.second)
        sent = send_field(os::kPinRepeatRecord, w.second) && sent;
    if (!sent) {
        gtk_main_quit();
        return;
    }
    set_waiting(w, true);
}

void cancel(Window& w) {
    gtk_entry_set_text(GTK_ENTRY(w.first), "");
    if (w.second)
        gtk_entry_set_text(GTK_ENTRY(w.second), "");
    if (!send_record(os::kPinCancelRecord, {}))
        gtk_main_quit();
    gtk_widget_hide(w.window);
    w.waiting = true;
}

void on_cancel(GtkWidget*, gpointer data) { cancel(*static_cast<Window*>(data)); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    cancel(*static_cast<Window*>(data));
    return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape)
        return FALSE;
    cancel(*static_cast<Window*>(data));
    return TRUE;
}

// An answer line from the agent.
bool handle_answer(Window& w, const std::string& line) {
    const auto answer = nlohmann::json::parse(line, nullptr, false);
    if (!answer.is_object() || !answer.contains("answer") || !answer["answer"].is_string())
        return false;
    const std::string kind = answer["answer"].get<std::string>();
    if (kind == "done")
        return false;
    if (kind != "wrong" || !answer.contains("message") || !answer["message"].is_string())
        return false;
    gtk_label_set_text(GTK_LABEL(w.message), answer["message"].get<std::string>().c_str());
    gtk_widget_show(w.message);
    set_waiting(w, false);
    return true;
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
        return G_SOURCE_CONTINUE;
    if (n <= 0) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    w.input.append(chunk, static_cast<std::size_t>(n));
    for (auto end = w.input.find('\n'); end != std::string::npos; end = w.input.find('\n')) {
        const std::string line = w.input.substr(0, end);
        w.input.erase(0, end + 1);
        if (!handle_answer(w, line)) {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }
    }
    if (w.input.size() > kMaxLine) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// The first line on standard input, read before GTK starts.
bool read_first_line(std::string& line, std::string& rest) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        line.append(chunk, static_cast<std::size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos) {
            rest = line.substr(end + 1);
            line.resize(end);
            return true;
        }
        if (line.size() > kMaxLine)
            return false;
    }
}

std::string member(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

GtkWidget* caption_label(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    return label;
}

GtkWidget* pin_entry() {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PIN);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    return entry;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: no core file, and no other process of the owner reads this one.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#if CT_TEST_HOOKS
    if (!os::check_staged_root().ok())
        return 2;
#endif
    std::string first_line;
    Window w;
    if (!read_first_line(first_line, w.input))
        return 1;
    const auto window = nlohmann::json::parse(first_line, nullptr, false);
    if (!window.is_object())
        return 1;
    const bool enrol = member(window, "mode") == "enrol";

    if (!gtk_init_check(&argc, &argv))
        return 1;

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), member(window, "title").c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), 460, -1);
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    gtk_container_add(GTK_CONTAINER(w.window), box);

    // The purpose in full, scrollable when long, as plain text.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 80);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 240);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    GtkWidget* purpose = caption_label(member(window, "purpose"));
    gtk_label_set_yalign(GTK_LABEL(purpose), 0.0f);
    gtk_container_add(GTK_CONTAINER(scroller), purpose);
    gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);

    if (enrol && !member(window, "note").empty())
        gtk_box_pack_start(GTK_BOX(box), caption_label(member(window, "note")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), caption_label(member(window, "first")), FALSE, FALSE, 0);
    w.first = pin_entry();
    gtk_box_pack_start(GTK_BOX(box), w.first, FALSE, FALSE, 0);
    if (enrol) {
        gtk_box_pack_start(GTK_BOX(box), caption_label(member(window, "second")), FALSE, FALSE, 0);
        w.second = pin_entry();
        gtk_box_pack_start(GTK_BOX(box), w.second, FALSE, FALSE, 0);
    }
    w.message = caption_label("");
    gtk_box_pack_start(GTK_BOX(box), w.message, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 8);
    GtkWidget* cancel_button = gtk_button_new_with_label(member(window, "cancel").c_str());
    w.ok = gtk_button_new_with_label(member(window, "ok").c_str());
    gtk_container_add(GTK_CONTAINER(buttons), cancel_button);
    gtk_container_add(GTK_CONTAINER(buttons), w.ok);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_widget_set_can_default(w.ok, TRUE);

    g_signal_connect(w.ok, "clicked", G_CALLBACK(on_ok), &w);
    g_signal_connect(cancel_button, "clicked", G_CALLBACK(on_cancel), &w);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key), &w);
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &w);

    gtk_widget_show_all(w.window);
    gtk_widget_hide(w.message);
    gtk_window_set_default(GTK_WINDOW(w.window), w.ok);
    gtk_widget_grab_focus(w.first);
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_main();
    return 0;
}
