#pragma once

#if defined(_WIN32)
#if defined(ORVPLAYER_BUILDING)
#define ORVPLAYER_API __declspec(dllexport)
#else
#define ORVPLAYER_API __declspec(dllimport)
#endif
#else
#define ORVPLAYER_API __attribute__((visibility("default")))
#endif
