#include "form/images.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initVlImages() { Q_INIT_RESOURCE(vlimages); }

void ensureImagesLoaded() {
    static const bool loaded = (initVlImages(), true);
    (void)loaded;
}
