// Marks the media library's public interface. Everything else stays inside
// libavconduit.so.
#pragma once

#define AVCONDUIT_API __attribute__((visibility("default")))
