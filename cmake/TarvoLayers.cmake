# The layering of src/, enforced by the compiler. Each folder compiles against
# its own include root in the build tree (layers/<folder>/), made of links to
# the folders it may see and to no other, so that an include against the
# grain is "file not found". The rule (docs/INTERNALS.md, "Layers"):
#
#   visible(F) = F, the folders F may use, and what their headers expose
#                (transitively): a header of a used folder must compile.
#
# TARVO_USES_<F> is the "may use" column of README.md's source layout.
# TARVO_EXPOSES_<F> names the folders whose headers F's own headers include;
# a header that starts to include another folder fails to compile for every
# user of F until that folder is named here, so the list cannot drift.
# TARVO_INTERFACE_<F> is what F sees of include/tarvo: all of the exported
# interface (push and api, which implement it) or only the export macro
# (util/diag.h needs it, so every folder below sees it).
set(TARVO_USES_util "")
set(TARVO_USES_xml util)
set(TARVO_USES_net util)
set(TARVO_USES_payload util)
set(TARVO_USES_http util)
set(TARVO_USES_xmpp net xml payload util)
set(TARVO_USES_push xmpp http payload util)
set(TARVO_USES_api push util)

set(TARVO_EXPOSES_util "")
set(TARVO_EXPOSES_xml "")
set(TARVO_EXPOSES_net "")
set(TARVO_EXPOSES_payload "")
set(TARVO_EXPOSES_http "")
set(TARVO_EXPOSES_xmpp net xml util)
set(TARVO_EXPOSES_push xmpp http net util)
set(TARVO_EXPOSES_api "")

foreach(folder util xml net payload http xmpp)
  set(TARVO_INTERFACE_${folder} export.h)
endforeach()
set(TARVO_INTERFACE_push ALL)
set(TARVO_INTERFACE_api ALL)

set(TARVO_LAYER_ROOT_DIR ${PROJECT_BINARY_DIR}/layers)
# The code generated from payload/push.thrift (payload/push_types.h) is part
# of payload: seen where payload is seen.
set(TARVO_PAYLOAD_GEN_DIR ${PROJECT_BINARY_DIR}/src/payload/gen)

# tarvo_layer_exposed(<out> <folder>): the folders <folder>'s headers bring
# along, transitively.
function(tarvo_layer_exposed out folder)
  set(seen ${TARVO_EXPOSES_${folder}})
  set(todo ${seen})
  while(todo)
    list(POP_FRONT todo next)
    foreach(more ${TARVO_EXPOSES_${next}})
      if(NOT more IN_LIST seen)
        list(APPEND seen ${more})
        list(APPEND todo ${more})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# tarvo_layer_visible(<out> <folder>): the folders <folder> compiles against.
function(tarvo_layer_visible out folder)
  set(visible ${folder} ${TARVO_USES_${folder}})
  foreach(used ${TARVO_USES_${folder}})
    tarvo_layer_exposed(exposed ${used})
    list(APPEND visible ${exposed})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set(${out} ${visible} PARENT_SCOPE)
endfunction()

# tarvo_layer_link(<link> <target>): a symbolic link, made again if it points
# elsewhere (a moved source tree).
function(tarvo_layer_link link target)
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(current STREQUAL target)
      return()
    endif()
    file(REMOVE ${link})
  endif()
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()

# tarvo_layer_root(<folder>): makes layers/<folder>/ and sets
# TARVO_LAYER_ROOT_<folder> to it in the caller's scope. The root is made anew on each configure,
# so a folder taken off the table disappears from it.
function(tarvo_layer_root folder)
  set(root ${TARVO_LAYER_ROOT_DIR}/${folder})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/tarvo)
  tarvo_layer_visible(visible ${folder})
  foreach(seen ${visible})
    tarvo_layer_link(${root}/${seen} ${PROJECT_SOURCE_DIR}/src/${seen})
  endforeach()
  if(TARVO_INTERFACE_${folder} STREQUAL "ALL")
    file(GLOB headers ${PROJECT_SOURCE_DIR}/include/tarvo/*.h)
    list(APPEND headers ${TARVO_GENERATED_INCLUDE_DIR}/tarvo/version.h)
  else()
    list(TRANSFORM TARVO_INTERFACE_${folder} PREPEND ${PROJECT_SOURCE_DIR}/include/tarvo/ OUTPUT_VARIABLE headers)
  endif()
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    tarvo_layer_link(${root}/tarvo/${name} ${header})
  endforeach()
  set(TARVO_LAYER_ROOT_${folder} ${root} PARENT_SCOPE)
endfunction()

# tarvo_layer_includes(<target> <folder>): <target> compiles as code of
# src/<folder>, against that folder's root only.
function(tarvo_layer_includes target folder)
  tarvo_layer_root(${folder})
  target_include_directories(${target} PRIVATE ${TARVO_LAYER_ROOT_${folder}})
  tarvo_layer_visible(visible ${folder})
  if("payload" IN_LIST visible)
    target_include_directories(${target} SYSTEM PRIVATE ${TARVO_PAYLOAD_GEN_DIR})
  endif()
endfunction()

# tarvo_check_layers(): proves at configure time that the roots
# hold: each case compiles one include from one folder's root, and must
# compile (an allowed include) or fail because that header is not found (an
# include against the grain). The outcome is kept in the cache while this
# file and the cases are unchanged.
function(tarvo_check_layers)
  # folder | included header | expected
  set(cases
    "net|push/push_impl.h|refused"
    "net|api/settings.h|refused"
    "payload|xmpp/jid.h|refused"
    "xml|net/proxy.h|refused"
    "http|payload/rc4.h|refused"
    "xmpp|http/easy_curl.h|refused"
    "push|api/settings.h|refused"
    "api|payload/rc4.h|refused"
    "util|tarvo/push.h|refused"
    "xml|util/diag.h|allowed"
    "push|net/proxy.h|allowed"
    "api|tarvo/push.h|allowed")
  file(MD5 ${CMAKE_CURRENT_FUNCTION_LIST_FILE} self)
  string(MD5 key "${self}${cases}${CMAKE_CXX_COMPILER}")
  if(TARVO_LAYER_CHECK STREQUAL key)
    return()
  endif()
  # Compiled, not linked: an include is all a case tests.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(work ${PROJECT_BINARY_DIR}/layer-check)
  file(MAKE_DIRECTORY ${work})
  set(index 0)
  foreach(case ${cases})
    string(REPLACE "|" ";" parts ${case})
    list(GET parts 0 folder)
    list(GET parts 1 header)
    list(GET parts 2 expected)
    math(EXPR index "${index} + 1")
    set(source ${work}/case${index}.cpp)
    file(WRITE ${source} "#include \"${header}\"\nint main() { return 0; }\n")
    try_compile(compiled ${work}/case${index} SOURCES ${source}
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${TARVO_LAYER_ROOT_DIR}/${folder}"
      CXX_STANDARD 17
      OUTPUT_VARIABLE output)
    if(expected STREQUAL "allowed" AND NOT compiled)
      message(FATAL_ERROR "Layer check: src/${folder} cannot include ${header}, which it may use:\n${output}")
    endif()
    if(expected STREQUAL "refused")
      if(compiled)
        message(FATAL_ERROR "Layer check: src/${folder} can include ${header}, against the layering")
      endif()
      # The include itself must be the one not found (GCC and clang words),
      # not a header it brings along.
      string(REPLACE "." "\\." pattern "${header}")
      if(NOT output MATCHES "${pattern}(: No such file|' file not found)")
        message(FATAL_ERROR "Layer check: including ${header} from src/${folder} failed for another reason:\n${output}")
      endif()
    endif()
  endforeach()
  set(TARVO_LAYER_CHECK ${key} CACHE INTERNAL "The layer check passed for this key")
  message(STATUS "Layer check: ${index} includes across src/ compile or fail as the layering says")
endfunction()
