# Everything comes from Debian packages (tools/install-deps.sh).
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(SV_CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
find_package(Threads REQUIRED)

if(SV_WITH_JUCE)
  find_package(JUCE 7.0.5 CONFIG REQUIRED)
  include(cmake/JuceModules.cmake)
endif()
