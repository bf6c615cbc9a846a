// Marks the base library's interface: the RV classes that the media library
// and other hosts use. Everything else stays inside libkeelbase.so; the
// linker's version script (keelbase.map) also keeps out the std:: template
// copies that libstdc++ declares default-visible.
#pragma once

#define KEELBASE_API __attribute__((visibility("default")))
