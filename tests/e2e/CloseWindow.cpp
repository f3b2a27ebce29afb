// Stands in for the window manager that Xvfb lacks: asks an X window to close the way a window
// manager does when its close button is clicked, with a WM_DELETE_WINDOW message (Debian 12's
// xdotool cannot send it). Kept apart from the JUCE code because Xlib's macros clash with it.
#include <X11/Xlib.h>

#include <cstdio>

// JUCE looks WM_PROTOCOLS and WM_DELETE_WINDOW up only if they exist, which on a bare X server they
// do not until a window manager creates them; without them its windows ignore the close message.
// The server must run with -noreset, or the atoms go when the last client leaves.
int internWindowManagerAtoms()
{
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
    {
        std::fprintf (stderr, "Cannot open the X display.\n");
        return 1;
    }

    XInternAtom (display, "WM_PROTOCOLS", False);
    XInternAtom (display, "WM_DELETE_WINDOW", False);
    XSync (display, False);
    XCloseDisplay (display);
    return 0;
}

int sendCloseRequest (unsigned long windowId)
{
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
    {
        std::fprintf (stderr, "Cannot open the X display.\n");
        return 1;
    }

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = windowId;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;

    const auto sent = XSendEvent (display, windowId, False, NoEventMask, &event) != 0;
    XSync (display, False);
    XCloseDisplay (display);

    if (! sent)
        std::fprintf (stderr, "Could not send WM_DELETE_WINDOW to window %lu.\n", windowId);

    return sent ? 0 : 1;
}
