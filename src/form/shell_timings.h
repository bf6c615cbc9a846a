#pragma once

// The waits of the main window's close and exit paths and of its failure
// toast, in milliseconds. One process-wide set; tests shorten or pin them
// through this seam instead of sleeping through the real values. UI thread.
struct UiTimings {
    int failureToastMs = 2000;    // toast of a failed request
    int trayNoticeMs = 2000;      // "minimised to the tray" balloon
    int deferredCloseMs = 50;     // close policy: play window closed after this
    int recloseMs = 100;          // ... and the main window closed again after this
    int exitPlayCloseMs = 100;    // tray exit: play window closed after this
    int exitQuitMs = 100;         // ... and the application quit after this
};

UiTimings& uiTimings();
