// The per-user profile store: text values by application name and key. The
// settings code works over this interface; src/ui/qt/profile_qt.h realises it.
#pragma once

class ProfileStore {
public:
    virtual ~ProfileStore();

    // Copies the value of (app, key) into buffer, cut to size - 1 characters, and
    // terminates it. Returns the bytes copied including the NUL: 1 when the value is
    // absent (buffer then holds the empty text).
    virtual int readText(const char *app, const char *key, char *buffer, int size) = 0;

    // Stores text as the value of (app, key). false when it could not be stored.
    virtual bool writeText(const char *app, const char *key, const char *text) = 0;
};
