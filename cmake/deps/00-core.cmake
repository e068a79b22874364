# Libraries every module may use: JSON, logging, the asynchronous runtime, threads.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.74 REQUIRED)
target_link_libraries(qh_core PUBLIC nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Boost::boost Threads::Threads)
target_compile_definitions(qh_core PUBLIC SPDLOG_FMT_EXTERNAL BOOST_ASIO_NO_DEPRECATED)
