# Run by CPack on the files staged for the Debian package, before it is
# built: the manual page and the changelog compressed as Debian wants them
# (gzip -9n: best compression, no name or time stamp, so that the same
# sources give the same package), and the copyright and changelog in the
# package's documentation folder. A plain `cmake --install` keeps the manual
# page as it is.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docs "${root}/${CPACK_PAVEX_DOCDIR}")
file(MAKE_DIRECTORY "${docs}")
file(COPY "${CPACK_PAVEX_DEBIAN_DIR}/copyright" DESTINATION "${docs}")
file(COPY "${CPACK_PAVEX_DEBIAN_DIR}/changelog" DESTINATION "${docs}")
file(RENAME "${docs}/changelog" "${docs}/changelog.Debian")
foreach(file IN ITEMS "${root}/${CPACK_PAVEX_MANDIR}/man8/pavex.8" "${docs}/changelog.Debian")
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
