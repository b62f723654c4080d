// The window kit's libraries, SDL2, SDL2_ttf and SDL2_image, loaded at run time: a program of the
// kit links none of them, so its start does not wait for their loading (about as long as the rest
// of a bare window's start), and it may load them beside other work (ui::LoadLibraries). Every
// SDL call of the kit goes through the table below: the kit's files include this header, never
// an SDL header, and call the functions by their own names.
#pragma once

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_shape.h>
#include <SDL_ttf.h>

#include <string>

// The functions the kit calls.
#define PN_SDL_IMPORTS(X) \
  X(IMG_Init) \
  X(IMG_Load_RW) \
  X(IMG_Quit) \
  X(IMG_SavePNG) \
  X(SDL_ConvertSurfaceFormat) \
  X(SDL_CreateRGBSurfaceWithFormat) \
  X(SDL_CreateRenderer) \
  X(SDL_CreateShapedWindow) \
  X(SDL_CreateSoftwareRenderer) \
  X(SDL_CreateTextureFromSurface) \
  X(SDL_CreateWindow) \
  X(SDL_DestroyRenderer) \
  X(SDL_DestroyTexture) \
  X(SDL_DestroyWindow) \
  X(SDL_FillRect) \
  X(SDL_FreeSurface) \
  X(SDL_GetCurrentVideoDriver) \
  X(SDL_GetDisplayBounds) \
  X(SDL_GetDisplayUsableBounds) \
  X(SDL_GetError) \
  X(SDL_GetWindowDisplayIndex) \
  X(SDL_GetWindowFlags) \
  X(SDL_GetWindowID) \
  X(SDL_GetWindowPosition) \
  X(SDL_HideWindow) \
  X(SDL_Init) \
  X(SDL_IsShapedWindow) \
  X(SDL_MinimizeWindow) \
  X(SDL_PollEvent) \
  X(SDL_PushEvent) \
  X(SDL_Quit) \
  X(SDL_RWFromConstMem) \
  X(SDL_RaiseWindow) \
  X(SDL_RegisterEvents) \
  X(SDL_RenderClear) \
  X(SDL_RenderCopy) \
  X(SDL_RenderFillRect) \
  X(SDL_RenderFlush) \
  X(SDL_RenderPresent) \
  X(SDL_RenderSetClipRect) \
  X(SDL_RestoreWindow) \
  X(SDL_SetHint) \
  X(SDL_SetRenderDrawBlendMode) \
  X(SDL_SetRenderDrawColor) \
  X(SDL_SetSurfaceBlendMode) \
  X(SDL_SetTextureBlendMode) \
  X(SDL_SetWindowAlwaysOnTop) \
  X(SDL_SetWindowHitTest) \
  X(SDL_SetWindowIcon) \
  X(SDL_SetWindowModalFor) \
  X(SDL_SetWindowPosition) \
  X(SDL_SetWindowShape) \
  X(SDL_SetWindowSize) \
  X(SDL_SetWindowTitle) \
  X(SDL_ShowWindow) \
  X(SDL_WaitEvent) \
  X(SDL_WaitEventTimeout) \
  X(TTF_CloseFont) \
  X(TTF_FontLineSkip) \
  X(TTF_Init) \
  X(TTF_OpenFontIndexDPI) \
  X(TTF_OpenFontIndexDPIRW) \
  X(TTF_Quit) \
  X(TTF_RenderUTF8_Blended) \
  X(TTF_SetFontHinting) \
  X(TTF_SetFontStyle) \
  X(TTF_SizeUTF8)

namespace ui::internal {

struct SdlImports {
#define PN_SDL_IMPORT_FIELD(name) decltype(&::name) name##_ = nullptr;
  PN_SDL_IMPORTS(PN_SDL_IMPORT_FIELD)
#undef PN_SDL_IMPORT_FIELD
};

// Loads the libraries and finds the functions, once per process; a second caller waits for the
// first. False, with the reason, when a library or a function is missing.
bool LoadSdl(std::string* error);
// The table; loads the libraries when nobody did. Only code that runs after a successful
// LoadSdl (ui::Initialize) calls it: a missing library ends the process here.
const SdlImports& Sdl();

}  // namespace ui::internal

// Each function by its own name, through the table.
#define IMG_Init ::ui::internal::Sdl().IMG_Init_
#define IMG_Load_RW ::ui::internal::Sdl().IMG_Load_RW_
#define IMG_Quit ::ui::internal::Sdl().IMG_Quit_
#define IMG_SavePNG ::ui::internal::Sdl().IMG_SavePNG_
#define SDL_ConvertSurfaceFormat ::ui::internal::Sdl().SDL_ConvertSurfaceFormat_
#define SDL_CreateRGBSurfaceWithFormat ::ui::internal::Sdl().SDL_CreateRGBSurfaceWithFormat_
#define SDL_CreateRenderer ::ui::internal::Sdl().SDL_CreateRenderer_
#define SDL_CreateShapedWindow ::ui::internal::Sdl().SDL_CreateShapedWindow_
#define SDL_CreateSoftwareRenderer ::ui::internal::Sdl().SDL_CreateSoftwareRenderer_
#define SDL_CreateTextureFromSurface ::ui::internal::Sdl().SDL_CreateTextureFromSurface_
#define SDL_CreateWindow ::ui::internal::Sdl().SDL_CreateWindow_
#define SDL_DestroyRenderer ::ui::internal::Sdl().SDL_DestroyRenderer_
#define SDL_DestroyTexture ::ui::internal::Sdl().SDL_DestroyTexture_
#define SDL_DestroyWindow ::ui::internal::Sdl().SDL_DestroyWindow_
#define SDL_FillRect ::ui::internal::Sdl().SDL_FillRect_
#define SDL_FreeSurface ::ui::internal::Sdl().SDL_FreeSurface_
#define SDL_GetCurrentVideoDriver ::ui::internal::Sdl().SDL_GetCurrentVideoDriver_
#define SDL_GetDisplayBounds ::ui::internal::Sdl().SDL_GetDisplayBounds_
#define SDL_GetDisplayUsableBounds ::ui::internal::Sdl().SDL_GetDisplayUsableBounds_
#define SDL_GetError ::ui::internal::Sdl().SDL_GetError_
#define SDL_GetWindowDisplayIndex ::ui::internal::Sdl().SDL_GetWindowDisplayIndex_
#define SDL_GetWindowFlags ::ui::internal::Sdl().SDL_GetWindowFlags_
#define SDL_GetWindowID ::ui::internal::Sdl().SDL_GetWindowID_
#define SDL_GetWindowPosition ::ui::internal::Sdl().SDL_GetWindowPosition_
#define SDL_HideWindow ::ui::internal::Sdl().SDL_HideWindow_
#define SDL_Init ::ui::internal::Sdl().SDL_Init_
#define SDL_IsShapedWindow ::ui::internal::Sdl().SDL_IsShapedWindow_
#define SDL_MinimizeWindow ::ui::internal::Sdl().SDL_MinimizeWindow_
#define SDL_PollEvent ::ui::internal::Sdl().SDL_PollEvent_
#define SDL_PushEvent ::ui::internal::Sdl().SDL_PushEvent_
#define SDL_Quit ::ui::internal::Sdl().SDL_Quit_
#define SDL_RWFromConstMem ::ui::internal::Sdl().SDL_RWFromConstMem_
#define SDL_RaiseWindow ::ui::internal::Sdl().SDL_RaiseWindow_
#define SDL_RegisterEvents ::ui::internal::Sdl().SDL_RegisterEvents_
#define SDL_RenderClear ::ui::internal::Sdl().SDL_RenderClear_
#define SDL_RenderCopy ::ui::internal::Sdl().SDL_RenderCopy_
#define SDL_RenderFillRect ::ui::internal::Sdl().SDL_RenderFillRect_
#define SDL_RenderFlush ::ui::internal::Sdl().SDL_RenderFlush_
#define SDL_RenderPresent ::ui::internal::Sdl().SDL_RenderPresent_
#define SDL_RenderSetClipRect ::ui::internal::Sdl().SDL_RenderSetClipRect_
#define SDL_RestoreWindow ::ui::internal::Sdl().SDL_RestoreWindow_
#define SDL_SetHint ::ui::internal::Sdl().SDL_SetHint_
#define SDL_SetRenderDrawBlendMode ::ui::internal::Sdl().SDL_SetRenderDrawBlendMode_
#define SDL_SetRenderDrawColor ::ui::internal::Sdl().SDL_SetRenderDrawColor_
#define SDL_SetSurfaceBlendMode ::ui::internal::Sdl().SDL_SetSurfaceBlendMode_
#define SDL_SetTextureBlendMode ::ui::internal::Sdl().SDL_SetTextureBlendMode_
#define SDL_SetWindowAlwaysOnTop ::ui::internal::Sdl().SDL_SetWindowAlwaysOnTop_
#define SDL_SetWindowHitTest ::ui::internal::Sdl().SDL_SetWindowHitTest_
#define SDL_SetWindowIcon ::ui::internal::Sdl().SDL_SetWindowIcon_
#define SDL_SetWindowModalFor ::ui::internal::Sdl().SDL_SetWindowModalFor_
#define SDL_SetWindowPosition ::ui::internal::Sdl().SDL_SetWindowPosition_
#define SDL_SetWindowShape ::ui::internal::Sdl().SDL_SetWindowShape_
#define SDL_SetWindowSize ::ui::internal::Sdl().SDL_SetWindowSize_
#define SDL_SetWindowTitle ::ui::internal::Sdl().SDL_SetWindowTitle_
#define SDL_ShowWindow ::ui::internal::Sdl().SDL_ShowWindow_
#define SDL_WaitEvent ::ui::internal::Sdl().SDL_WaitEvent_
#define SDL_WaitEventTimeout ::ui::internal::Sdl().SDL_WaitEventTimeout_
#define TTF_CloseFont ::ui::internal::Sdl().TTF_CloseFont_
#define TTF_FontLineSkip ::ui::internal::Sdl().TTF_FontLineSkip_
#define TTF_Init ::ui::internal::Sdl().TTF_Init_
#define TTF_OpenFontIndexDPI ::ui::internal::Sdl().TTF_OpenFontIndexDPI_
#define TTF_OpenFontIndexDPIRW ::ui::internal::Sdl().TTF_OpenFontIndexDPIRW_
#define TTF_Quit ::ui::internal::Sdl().TTF_Quit_
#define TTF_RenderUTF8_Blended ::ui::internal::Sdl().TTF_RenderUTF8_Blended_
#define TTF_SetFontHinting ::ui::internal::Sdl().TTF_SetFontHinting_
#define TTF_SetFontStyle ::ui::internal::Sdl().TTF_SetFontStyle_
#define TTF_SizeUTF8 ::ui::internal::Sdl().TTF_SizeUTF8_
