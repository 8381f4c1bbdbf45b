// The profile store on QSettings.
#include "ui/qt/profile_qt.h"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Opened for each call, so that every read sees the file as it is now and the
// VELLARO_PROFILE choice is made at the time of use.
std::unique_ptr<QSettings> profileOpen() {
    const char *path = getenv("VELLARO_PROFILE");
    if (path != nullptr && path[0] != '\0')
        return std::make_unique<QSettings>(QString::fromLocal8Bit(path), QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "vellaro", "vellaro");
}

class QtProfileStore : public ProfileStore {
public:
    int readText(const char *app, const char *key, char *buffer, int size) override {
        if (size <= 0) return 0;
        buffer[0] = '\0';
        std::unique_ptr<QSettings> settings = profileOpen();
        settings->beginGroup(QString::fromLatin1(app));
        QVariant value = settings->value(QString::fromLatin1(key));
        // A hand-edited value QSettings reads as a list ("a, b") or another type is
        // not one of ours: treat it as absent.
        if (value.typeId() != QMetaType::QString) return 1;
        QByteArray bytes = value.toString().toLatin1();
        int n = bytes.size() < size - 1 ? static_cast<int>(bytes.size()) : size - 1;
        memcpy(buffer, bytes.constData(), static_cast<size_t>(n));
        buffer[n] = '\0';
        return n + 1;
    }

    bool writeText(const char *app, const char *key, const char *text) override {
        std::unique_ptr<QSettings> settings = profileOpen();
        settings->beginGroup(QString::fromLatin1(app));
        settings->setValue(QString::fromLatin1(key), QString::fromLatin1(text));
        settings->endGroup();
        settings->sync();
        return settings->status() == QSettings::NoError;
    }
};

}  // namespace

ProfileStore &qtProfileStore() {
    static QtProfileStore store;
    return store;
}
