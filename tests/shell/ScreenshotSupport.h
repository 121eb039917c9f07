#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <QLatin1Char>
#include <QLatin1String>
#include <QPixmap>
#include <QString>
#include <QWidget>

// scripts/screenshots.sh sets TARVEX_SCREENSHOT_DIR to collect the pictures of the README's
// first steps from a test run; without it nothing is written. The window is scaled to 1280
// pixels wide so that the committed pictures stay small.
inline void saveScreenshot(QWidget* window, const char* name)
{
    const QString dir = QString::fromLocal8Bit(qgetenv("TARVEX_SCREENSHOT_DIR"));
    if (dir.isEmpty())
        return;
    const QImage shot = window->grab().toImage().scaledToWidth(1280, Qt::SmoothTransformation);
    EXPECT_TRUE(shot.save(dir + QLatin1Char('/') + QLatin1String(name))) << name;
}
