// Every drawn image the client names (":/images/..." in code, url(:/images/...)
// in style sheets) is in the built resources: a missing one shows nothing at
// all, and a white label on a missing button image cannot be found.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>

#include <cstdlib>
#include <map>

#include "form/images.h"

namespace {

// Resource names found in the sources, each with the first file that names it.
std::map<QString, QString> namedImages(const QString& root) {
    // Names are letters, digits and _ . / -, with %1-style arguments where
    // the code fills in a name at run time.
    static const QRegularExpression reference(QStringLiteral(":/images/[A-Za-z0-9_./%-]*[A-Za-z0-9_%]"));
    std::map<QString, QString> found;
    for (const char* folder : {"src", "vlgamelib"}) {
        QDirIterator files(root + "/" + folder, {"*.cpp", "*.h", "*.qss", "*.ui"}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                ADD_FAILURE() << "cannot read " << path.toStdString();
                continue;
            }
            const QString text = QString::fromUtf8(file.readAll());
            auto matches = reference.globalMatch(text);
            while (matches.hasNext()) {
                const QString name = matches.next().captured(0);
                found.emplace(name, path.mid(root.size() + 1));
            }
        }
    }
    return found;
}

QStringList builtImages() {
    QStringList names;
    QDirIterator it(QStringLiteral(":/images"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) names << it.next();
    return names;
}

TEST(ImageReferences, EveryNamedImageIsBuiltAndLoads) {
    const char* root = std::getenv("VL_SOURCE_ROOT");
    ASSERT_NE(root, nullptr) << "VL_SOURCE_ROOT names the source tree (ctest sets it)";
    ensureImagesLoaded();
    const auto named = namedImages(QString::fromUtf8(root));
    // The title bar, the user card and the catalogue name dozens; a scan that
    // finds a handful has lost its way.
    ASSERT_GT(named.size(), 40u);
    const QStringList built = builtImages();
    for (const auto& entry : named) {
        const QString& name = entry.first;
        const std::string where = name.toStdString() + " (named in " + entry.second.toStdString() + ")";
        if (name.contains('%')) {
            // Filled in at run time: at least one built image fits the shape.
            QStringList parts = name.split(QRegularExpression(QStringLiteral("%\\d")));
            for (QString& part : parts) part = QRegularExpression::escape(part);
            const QRegularExpression shape(
                QRegularExpression::anchoredPattern(parts.join(QStringLiteral("[A-Za-z0-9_]+"))));
            EXPECT_FALSE(built.filter(shape).isEmpty()) << where;
            continue;
        }
        EXPECT_TRUE(QFile::exists(name)) << where;
        EXPECT_FALSE(QImage(name).isNull()) << where;
    }
}

}  // namespace
