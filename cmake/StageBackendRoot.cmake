# cmake -DSOURCE_DIR=... -DTARGET_DIR=... -P StageBackendRoot.cmake
# Links the backend's data folders into TARGET_DIR, the folder of the binary.
set(links
  "infrastructure/persistence/database=backend/infrastructure/persistence/database"
  "shared/taxonomy=backend/shared/taxonomy"
  "prompt_packages=backend/prompt_packages"
  "frontend/dist=frontend/dist"
  "config/generation_profiles.yaml=backend/infrastructure/llm/generation_profiles.yaml")
foreach(pair IN LISTS links)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 dest)
  list(GET parts 1 src)
  set(dest_path "${TARGET_DIR}/${dest}")
  get_filename_component(dest_parent "${dest_path}" DIRECTORY)
  file(MAKE_DIRECTORY "${dest_parent}")
  if(IS_SYMLINK "${dest_path}" OR EXISTS "${dest_path}")
    continue()
  endif()
  file(CREATE_LINK "${SOURCE_DIR}/${src}" "${dest_path}" SYMBOLIC)
endforeach()
