# Run by CPack on the files staged for the Debian package, before it is
# built: the program stripped as Debian strips its own (debugging symbols,
# and the .comment and .note sections that only name the tools), the manual
# page and the changelog compressed as Debian wants them (gzip -9n: best
# compression, no name or time stamp, so that the same sources give the same
# package), and the copyright, changelog and README in the package's
# documentation folder, the README compressed too as it is larger than 4 kB.
# A plain `cmake --install` keeps the program and the manual page as they
# are.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docs "${root}/${CPACK_PAVEX_DOCDIR}")
set(strip "${CPACK_PAVEX_STRIP}")
if(NOT strip)
  set(strip strip)
endif()
execute_process(COMMAND "${strip}" --remove-section=.comment --remove-section=.note
                        "${root}/${CPACK_PAVEX_BINDIR}/pavex" COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${docs}")
file(COPY "${CPACK_PAVEX_DEBIAN_DIR}/copyright" DESTINATION "${docs}")
file(COPY "${CPACK_PAVEX_DEBIAN_DIR}/changelog" DESTINATION "${docs}")
file(COPY "${CPACK_PAVEX_README}" DESTINATION "${docs}")
file(RENAME "${docs}/changelog" "${docs}/changelog.Debian")
foreach(file IN ITEMS "${root}/${CPACK_PAVEX_MANDIR}/man8/pavex.8" "${docs}/changelog.Debian"
                      "${docs}/README.md")
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
