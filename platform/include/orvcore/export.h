/*
 * Exports the library's public symbols; on Windows, code built without ORVPLATFORM_BUILDING
 * imports them.
 */
#pragma once

#if defined(_WIN32)
#if defined(ORVPLATFORM_BUILDING)
#define ORVPLATFORM_API __declspec(dllexport)
#else
#define ORVPLATFORM_API __declspec(dllimport)
#endif
#else
#define ORVPLATFORM_API __attribute__((visibility("default")))
#endif
