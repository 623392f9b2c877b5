#pragma once

// The top of the application: `quandrel [--send] [LINK|FILE]…`. The first start in a session owns the D-Bus name
// and runs the one SyncController, the tray icon, the menu window and the windows by id; a later start hands its
// links and files (or, without any, the request to show the window) to the first and ends.

namespace quandrel {

class Application {
public:
    // The program entry; returns the exit status.
    static int run(int argc, char** argv);

private:
    struct Instance;
};

} // namespace quandrel
