# Run by cpack once the files to pack are staged (CPACK_PRE_BUILD_SCRIPTS): a package
# without the manual pages, the completion scripts or the documentation is refused.
set(tree ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
foreach(file usr/share/man/man1/orvalo.1 usr/share/man/man1/orvalo-train.1
             usr/share/bash-completion/completions/orvalo
             usr/share/zsh/vendor-completions/_orvalo usr/share/doc/orvalo/copyright
             usr/share/doc/orvalo/changelog.gz etc/orvalo/server.env
             usr/lib/systemd/system/orvalo.service)
  if(NOT EXISTS ${tree}/${file} AND NOT EXISTS ${tree}/${file}.gz)
    message(FATAL_ERROR "the package would lack /${file}: build the man-pages and "
                        "completion-scripts targets (help2man: scripts/install-deps.sh)")
  endif()
endforeach()
