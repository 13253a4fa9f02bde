# Documentation installed the way Debian wants it: compressed with gzip -9n (the best compression,
# and no file name or time stamp, so that the same text always gives the same bytes).
find_program(VELLUMARK_GZIP gzip REQUIRED)

# Builds output, a gzip file of input, as part of the default build.
function(vellumark_gzip input output)
    add_custom_command(OUTPUT ${output}
        COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${VELLUMARK_GZIP} ${input} ${output}
        DEPENDS ${input}
        COMMENT "Compressing ${output}"
        VERBATIM)
    file(RELATIVE_PATH target ${PROJECT_BINARY_DIR} ${output})
    string(MAKE_C_IDENTIFIER "${target}" target)
    add_custom_target(gzip_${target} ALL DEPENDS ${output})
endfunction()

# Installs the man page source NAME.SECTION.in (with @PROJECT_VERSION@ filled in) as
# man/manSECTION/NAME.SECTION.gz; the build tree gets the same under ${PROJECT_BINARY_DIR}/man.
function(vellumark_add_manpage source)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
    get_filename_component(page ${source} NAME)
    string(REGEX REPLACE "\\.in$" "" page ${page})
    string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
    configure_file(${source} ${CMAKE_CURRENT_BINARY_DIR}/${page} @ONLY)
    set(compressed ${PROJECT_BINARY_DIR}/man/man${section}/${page}.gz)
    vellumark_gzip(${CMAKE_CURRENT_BINARY_DIR}/${page} ${compressed})
    if(arg_COMPONENT)
        install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${arg_COMPONENT})
    else()
        install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endif()
endfunction()
