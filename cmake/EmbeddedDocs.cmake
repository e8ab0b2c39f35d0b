# The API documentation page: the swagger-ui-dist files (fetched from the npm registry by
# scripts/fetch-swagger-ui.sh at build time, with a plain fallback page when that is not
# possible) and docs/openapi.json, compiled into orvalo_core, so that a running server
# needs no network for its page. Included by CoreLibrary.cmake, which sets ORVALO_ROOT.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(ORVALO_DOCS_FETCH_DIR ${CMAKE_BINARY_DIR}/swagger-ui)
set(ORVALO_DOCS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_docs.cpp)

add_custom_command(
  OUTPUT ${ORVALO_DOCS_CPP}
  COMMAND bash ${ORVALO_ROOT}/scripts/fetch-swagger-ui.sh ${ORVALO_DOCS_FETCH_DIR}
  COMMAND ${Python3_EXECUTABLE} ${ORVALO_ROOT}/cmake/embed_docs.py ${ORVALO_DOCS_CPP}
          ${ORVALO_DOCS_FETCH_DIR}/package ${ORVALO_ROOT}/docs/openapi.json
          ${ORVALO_ROOT}/cmake/swagger-initializer.js
          ${ORVALO_ROOT}/cmake/docs-fallback.html
  DEPENDS ${ORVALO_ROOT}/scripts/fetch-swagger-ui.sh
          ${ORVALO_ROOT}/cmake/embed_docs.py
          ${ORVALO_ROOT}/docs/openapi.json
          ${ORVALO_ROOT}/cmake/swagger-initializer.js
          ${ORVALO_ROOT}/cmake/docs-fallback.html
  COMMENT "Embedding the API documentation page"
  VERBATIM)

target_sources(orvalo_core PRIVATE ${ORVALO_DOCS_CPP})
