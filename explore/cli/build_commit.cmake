# Writes OUTPUT, a C++ source that defines explore::build_commit: the commit of the tree at SOURCE_DIR as
# it is at this build, "-dirty" after it when a tracked file differs from it, "unknown" outside git. Run
# at every build (explore/CMakeLists.txt); OUTPUT is rewritten only when its text changes, so that an
# unchanged tree rebuilds nothing.
cmake_policy(VERSION 3.25)
set(commit unknown)
if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND head)
        set(commit ${head})
        # The index refreshed first, so that a file only touched (its content unchanged) is no change.
        execute_process(COMMAND ${GIT_EXECUTABLE} update-index -q --refresh WORKING_DIRECTORY ${SOURCE_DIR}
                        OUTPUT_QUIET ERROR_QUIET)
        execute_process(COMMAND ${GIT_EXECUTABLE} diff-index --quiet HEAD -- WORKING_DIRECTORY ${SOURCE_DIR}
                        RESULT_VARIABLE changed OUTPUT_QUIET ERROR_QUIET)
        if(changed)
            string(APPEND commit -dirty)
        endif()
    endif()
endif()
set(text "// Made at build time by build_commit.cmake.\nnamespace explore {\nextern const char build_commit[];\nconst char build_commit[] = \"${commit}\";\n}  // namespace explore\n")
set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
endif()
