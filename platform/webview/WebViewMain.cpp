// sonivale-webview: the browser of the plug-in's editor, in a process of its own. The editor starts
// it (see os::ChildProcess) and embeds its window with the XEmbed protocol.
//
//   sonivale-webview <parent process id>
//
// Descriptor 3 carries commands from the editor, one a line: "load <address>". The first address
// fixes where the view may go: only addresses that start with it are shown, nothing opens a new
// window and the view has no context menu of its own. End of file on descriptor 3 means the editor
// has gone, and the program exits; it also exits when its parent dies.
// Descriptor 4 carries reports to the editor, one a line: "window <X window id>" as soon as the
// window can be embedded, then "loaded <address>" whenever a page has finished loading.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int commandDescriptor = 3;
constexpr int reportDescriptor = 4;

struct Browser {
    WebKitWebView* view = nullptr;
    std::string allowedRoot;
    std::string commands;
};

bool report(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const auto count = write(reportDescriptor, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool isAllowed(const Browser& browser, const char* address)
{
    return address != nullptr && !browser.allowedRoot.empty()
           && std::strncmp(address, browser.allowedRoot.c_str(), browser.allowedRoot.size()) == 0;
}

void runCommand(Browser& browser, const std::string& line)
{
    static const std::string load = "load ";
    if (line.compare(0, load.size(), load) != 0)
        return;
    const auto address = line.substr(load.size());
    if (browser.allowedRoot.empty())
        browser.allowedRoot = address;
    if (isAllowed(browser, address.c_str()))
        webkit_web_view_load_uri(browser.view, address.c_str());
}

gboolean onCommands(gint fd, GIOCondition, gpointer data)
{
    auto& browser = *static_cast<Browser*>(data);
    char buffer[4096];
    const auto count = read(fd, buffer, sizeof(buffer));
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;
    if (count <= 0) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    browser.commands.append(buffer, static_cast<std::size_t>(count));
    for (auto end = browser.commands.find('\n'); end != std::string::npos; end = browser.commands.find('\n')) {
        const auto line = browser.commands.substr(0, end);
        browser.commands.erase(0, end + 1);
        runCommand(browser, line);
    }
    if (browser.commands.size() > 65536)
        browser.commands.clear();
    return G_SOURCE_CONTINUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    const auto& browser = *static_cast<Browser*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        if (isAllowed(browser, webkit_uri_request_get_uri(request)))
            return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED) {
        const char* address = webkit_web_view_get_uri(view);
        // A report nobody reads means the editor has gone.
        if (!report(std::string("loaded ") + (address != nullptr ? address : "")))
            gtk_main_quit();
    }
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char* argv[])
{
    // Leave with the editor's host, however it ends; if it has ended already, leave now. (The signal
    // comes when the host's thread that started us ends: the message thread, which lives as long
    // as the host; the end of descriptor 3 covers everything else.)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 2 || std::strtol(argv[1], nullptr, 10) != static_cast<long>(getppid()))
        return 1;
    signal(SIGPIPE, SIG_IGN);

    // The editor embeds an X window; WebKit must not pick another backend.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "sonivale-webview: no X display\n");
        return 2;
    }

    Browser browser;
    GtkWidget* plug = gtk_plug_new(0);
    g_signal_connect(plug, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Nothing of the page is kept on disk: every editor serves it under a new address anyway.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    browser.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);

    g_signal_connect(browser.view, "decide-policy", G_CALLBACK(onDecidePolicy), &browser);
    g_signal_connect(browser.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(browser.view, "context-menu", G_CALLBACK(noContextMenu), nullptr);
    g_signal_connect(browser.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);

    gtk_container_add(GTK_CONTAINER(plug), GTK_WIDGET(browser.view));
    gtk_widget_show_all(plug);
    g_unix_fd_add(commandDescriptor, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onCommands, &browser);

    if (!report("window " + std::to_string(static_cast<unsigned long>(gtk_plug_get_id(GTK_PLUG(plug))))))
        return 1;
    gtk_main();
    return 0;
}
