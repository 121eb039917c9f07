// The text a log line takes from a library's exception: a real filter's refusal, whose what()
// carries the header path, line and the filter's address, must read as its words alone.
#include "scene/images/LibraryMessage.h"

#include <itkBinaryThresholdImageFilter.h>
#include <itkImage.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

void refuseThresholds()
{
    using Image = itk::Image<short, 2>;
    auto image = Image::New();
    image->SetRegions(Image::SizeType {{4, 4}});
    image->Allocate(true);
    auto filter = itk::BinaryThresholdImageFilter<Image, Image>::New();
    filter->SetInput(image);
    filter->SetLowerThreshold(5);
    filter->SetUpperThreshold(1);
    filter->Update();
}

TEST(LibraryMessage, KeepsTheLibrarysWordsOnly)
{
    struct Case
    {
        const char* name;
        std::function<void()> fail;
        QString expected;
    };
    const Case cases[] = {
        {"a filter's refusal", refuseThresholds,
            QStringLiteral("Lower threshold cannot be greater than upper threshold.")},
        {"a refusal without a filter", [] { itkGenericExceptionMacro(<< "broken\nvolume"); },
            QStringLiteral("broken volume")},
        {"a description set by hand",
            [] { throw itk::ExceptionObject(__FILE__, __LINE__, "Requested region is outside", ITK_LOCATION); },
            QStringLiteral("Requested region is outside")},
        {"another exception", [] { throw std::runtime_error(" mask size wrong\n"); },
            QStringLiteral("mask size wrong")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fail();
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(libraryMessage(e), c.expected);
        }
    }
    // The fixture is the raw text the log must not show.
    try {
        refuseThresholds();
    } catch (const std::exception& e) {
        const QString raw = QString::fromLocal8Bit(e.what());
        EXPECT_TRUE(raw.contains(QStringLiteral(".hxx")) && raw.contains(QStringLiteral("(0x"))) << e.what();
    }
}

} // namespace
