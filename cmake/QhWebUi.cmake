# The web UI in the program: the pages built by vite (scripts/ui-build) with the pages' cloud
# configuration, compressed by the build-time tool tools/embed_assets into a generated source of
# the program, and the page tests that drive the whole program from Chromium. Included by the
# Linux build (cmake/deps/70-shell.cmake) and the Windows cross build
# (cmake/windows/QhWindowsProgram.cmake); each supplies the embedding tool built for the machine
# that runs the build.

set(QH_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QH_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
file(GLOB_RECURSE QH_UI_INPUTS CONFIGURE_DEPENDS ${QH_UI_DIR}/src/* ${QH_UI_DIR}/public/*)
list(APPEND QH_UI_INPUTS ${QH_UI_DIR}/index.html ${QH_UI_DIR}/vite.config.ts ${QH_UI_DIR}/package.json
  ${QH_UI_DIR}/package-lock.json ${QH_UI_DIR}/tsconfig.json)
# The pages' cloud configuration (identity provider and cloud database of the project whose ID
# tokens the core verifies) and the web application's origin, compiled into the page scripts.
set(QH_CLOUD_API_KEY "AIzaSyQuillharborPlaceholderKey000000000" CACHE STRING "Identity provider web API key of the project")
set(QH_CLOUD_AUTH_DOMAIN "quillharbor.firebaseapp.com" CACHE STRING "Authentication host of the project")
set(QH_CLOUD_DATABASE_URL "https://quillharbor.firebaseio.com" CACHE STRING "Realtime database address of the project")
set(QH_CLOUD_STORAGE_BUCKET "quillharbor.appspot.com" CACHE STRING "Storage host of the project")
set(QH_CLOUD_MESSAGING_SENDER_ID "000000000000" CACHE STRING "Project number")
set(QH_CLOUD_APP_ID "1:000000000000:web:0000000000000000000000" CACHE STRING "Web application id of the project")
set(QH_CLOUD_MEASUREMENT_ID "G-0000000000" CACHE STRING "Analytics id of the project")
# The environment of every build of the pages (the shipped one here, the page tests' in tests/ui).
set(QH_UI_BUILD_ENV
    QH_UI_IDENTITY_API_KEY=${QH_CLOUD_API_KEY} QH_UI_IDENTITY_AUTH_DOMAIN=${QH_CLOUD_AUTH_DOMAIN}
    QH_UI_DATABASE_URL=${QH_CLOUD_DATABASE_URL} QH_UI_PROJECT_ID=${QH_FIREBASE_PROJECT_ID}
    QH_UI_STORAGE_BUCKET=${QH_CLOUD_STORAGE_BUCKET} QH_UI_MESSAGING_SENDER_ID=${QH_CLOUD_MESSAGING_SENDER_ID}
    QH_UI_APP_ID=${QH_CLOUD_APP_ID} QH_UI_MEASUREMENT_ID=${QH_CLOUD_MEASUREMENT_ID}
    QH_UI_WEB_APP_ORIGIN=${QH_WEB_APP_ORIGIN} QH_UI_APP_VERSION=${PROJECT_VERSION})
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/ui-dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env ${QH_UI_BUILD_ENV}
    ${CMAKE_SOURCE_DIR}/scripts/ui-build ${QH_UI_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-dist.stamp
  DEPENDS ${QH_UI_INPUTS} ${CMAKE_SOURCE_DIR}/scripts/ui-build ${CMAKE_SOURCE_DIR}/scripts/ui-deps
  COMMENT "Building the web UI" VERBATIM)

# qh_embed_web_ui(<target> <tool>): the pages, compressed by <tool> (a target or a program path)
# into a generated source that <target> compiles.
set(QH_EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)
function(qh_embed_web_ui target tool)
  add_custom_command(OUTPUT ${QH_EMBEDDED_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${tool} ${QH_UI_DIST} ${QH_EMBEDDED_SOURCE}
    DEPENDS ${CMAKE_BINARY_DIR}/ui-dist.stamp ${tool}
    COMMENT "Embedding the web UI" VERBATIM)
  target_sources(${target} PRIVATE ${QH_EMBEDDED_SOURCE})
endfunction()

# qh_add_pagetest_pages(): the target ui_pagetest_pages, the page-test build of the pages (cloud
# documents in memory, for page tests without a cloud database) in QH_UI_PAGETEST_DIST.
set(QH_UI_PAGETEST_DIST ${CMAKE_BINARY_DIR}/ui-pagetest)
function(qh_add_pagetest_pages)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/ui-pagetest.stamp
    COMMAND ${CMAKE_COMMAND} -E env ${QH_UI_BUILD_ENV}
      ${CMAKE_SOURCE_DIR}/scripts/ui-build ${QH_UI_PAGETEST_DIST} pagetest
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-pagetest.stamp
    DEPENDS ${QH_UI_INPUTS} ${CMAKE_SOURCE_DIR}/scripts/ui-build ${CMAKE_SOURCE_DIR}/scripts/ui-deps
      ${CMAKE_BINARY_DIR}/ui-dist.stamp
    COMMENT "Building the web UI for the page tests" VERBATIM)
  add_custom_target(ui_pagetest_pages ALL DEPENDS ${CMAKE_BINARY_DIR}/ui-pagetest.stamp)
endfunction()

# qh_add_page_test(<test file> PROGRAM <program> DOUBLE <double> LABELS <label>... [NAME <name>]
#                  [PAGES <page-test build>] [ARGS <more options>...]): a page test of
# tests/ui/pages (run by node, harness.mjs) as the CTest test <name> (default ui_page_<file name>).
# A line starting with FAIL fails the test. Its limit (and its waits, harness.mjs's patience) grow
# with QH_TEST_TIME_SCALE.
function(qh_add_page_test test_file)
  cmake_parse_arguments(ARG "" "NAME;PROGRAM;DOUBLE;PAGES" "LABELS;ARGS" ${ARGN})
  get_filename_component(stem ${test_file} NAME_WE)
  if(NOT ARG_NAME)
    set(ARG_NAME ui_page_${stem})
  endif()
  set(pages)
  if(ARG_PAGES)
    set(pages --pages ${ARG_PAGES})
  endif()
  add_test(NAME ${ARG_NAME}
    COMMAND node ${test_file} --program ${ARG_PROGRAM} --double ${ARG_DOUBLE} --ui ${QH_UI_DIR} ${pages}
      --shots ${CMAKE_CURRENT_BINARY_DIR}/screenshots/${stem} --project ${QH_FIREBASE_PROJECT_ID}
      --issuer-prefix ${QH_FIREBASE_ISSUER_PREFIX} ${ARG_ARGS})
  math(EXPR timeout "240 * ${QH_TEST_TIME_SCALE}")
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${timeout} FAIL_REGULAR_EXPRESSION "^FAIL"
    ENVIRONMENT QH_TEST_TIME_SCALE=${QH_TEST_TIME_SCALE})
endfunction()
