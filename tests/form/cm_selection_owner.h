// Another X client that owns the screen's _NET_WM_CM_S<n> selection, as a
// compositing manager does, for as long as it lives. It composes nothing:
// it only makes the display report that a compositing manager runs.
// Xlib stays in cm_selection_owner.cpp: its macros break Qt's headers.
#pragma once

#include <memory>

namespace vltest {

class CompositorSelectionOwner {
public:
    CompositorSelectionOwner();  // connects to $DISPLAY and takes the selection
    ~CompositorSelectionOwner();  // gives it up with the connection
    bool owns() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vltest
