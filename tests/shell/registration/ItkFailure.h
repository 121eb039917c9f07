#pragma once

// While an ItkFailure lives, every Euclidean point metric over float 3-D point sets that ITK's
// object factory creates throws an itk::ExceptionObject with `description` when the
// registration initialises it: an ITK failure in the middle of a real registration run,
// reached through ITK's own override mechanism. Kept apart because ITK's registration headers
// must not meet the project's Eigen in one file.
class ItkFailure
{
public:
    explicit ItkFailure(const char* description);
    ~ItkFailure();
    ItkFailure(const ItkFailure&) = delete;
    ItkFailure& operator=(const ItkFailure&) = delete;

private:
    struct Factory;
    Factory* factory;
};
