#pragma once

// Registers the drawn images (":/images/...") of the client. They are compiled
// into a static library, so nothing pulls them in unless this is called; every
// widget that names an image calls it before building its style. UI thread.
void ensureImagesLoaded();
